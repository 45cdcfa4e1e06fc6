// The one way the web application talks to the daemon. Everything here is a
// contract the daemon relies on: same-origin `/api` only, the session cookie
// and nothing else as credentials, the CSRF token in its header on every
// changing request, and one reading of the JSON envelope.

export const API_BASE = '/api';
export const CSRF_HEADER = 'X-Yolvanex-CSRF';
export const REQUEST_TIMEOUT_MS = 30_000;
/**
 * The limit of calls that change the host: they may wait for the host lock
 * behind a certificate job (up to ten minutes) before their own work starts.
 */
export const HOST_CHANGE_TIMEOUT_MS = 15 * 60_000;

/** Browser storage keys of the signed-in state, the older token key included. */
export const SIGN_IN_KEYS = ['yolvanex_user', 'yolvanex_expires_at', 'yolvanex_jwt'] as const;

const SAFE_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);
// The login calls create the session, so there is no token to send yet.
const TOKENLESS_PATHS = new Set([`${API_BASE}/auth/login`, `${API_BASE}/auth/login-challenge`]);
const TOKEN_PATH = '/auth/me';

export class ApiError extends Error {
  constructor(
    message: string,
    /** HTTP status, 0 when no answer arrived. */
    readonly status: number,
    /** The envelope's `data` (or the whole body when it was no envelope). */
    readonly data: unknown = null,
    readonly headers: Headers | null = null,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

/** What the client needs of the browser; tests pass their own. */
export interface ApiEnvironment {
  fetch: typeof fetch;
  storage: Pick<Storage, 'removeItem'> | null;
  location: { readonly origin: string; readonly pathname: string; assign(url: string): void };
}

export interface Envelope {
  isEnvelope: boolean;
  success: boolean;
  data: unknown;
  error: string;
}

/** Reads a body as the envelope; a body that is not one counts as `data`. */
export function readEnvelope(text: string): Envelope {
  let parsed: unknown;
  let isJson = false;
  if (text.trim() !== '') {
    try {
      parsed = JSON.parse(text);
      isJson = true;
    } catch {
      // Plain text, such as the token check's "Unauthorized".
    }
  }
  if (isJson && parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
    const record = parsed as Record<string, unknown>;
    if (typeof record.success === 'boolean') {
      return {
        isEnvelope: true,
        success: record.success,
        data: 'data' in record ? record.data : null,
        error: typeof record.error === 'string' ? record.error : '',
      };
    }
  }
  return { isEnvelope: false, success: true, data: isJson ? parsed : text === '' ? null : text, error: '' };
}

function errorMessage(envelope: Envelope, text: string, status: number): string {
  if (envelope.error !== '') return envelope.error;
  if (!envelope.isEnvelope && text.trim() !== '') return text.trim();
  return `Request failed with HTTP ${status}`;
}

function onUnguardedPage(pathname: string): boolean {
  const under = (prefix: string) => pathname === prefix || pathname.startsWith(`${prefix}/`);
  return under('/login') || under('/installer');
}

/** Per-call options. */
export interface CallOptions {
  /** How long to wait for the answer; the client's own limit when absent. */
  timeoutMs?: number;
  /**
   * A 401 answered as JSON is this call's own refusal (the mailbox reader's
   * session), not the end of the panel session: the sign-in state and the
   * page stay. The panel's session check answers its 401 as plain text, and
   * that still ends the panel session.
   */
  ownUnauthorized?: boolean;
}

interface SendOptions extends CallOptions {
  body?: unknown;
  isTokenFetch?: boolean;
  /** Keep a successful body as bytes rather than reading it as the envelope. */
  asFile?: boolean;
}

/** A file the daemon sent as it is (an export, a backup), with the name it gave. */
export interface DownloadedFile {
  blob: Blob;
  filename: string;
}

/** The name of `attachment; filename="…"` (quoted as the daemon quotes it), empty when there is none. */
export function attachmentName(disposition: string | null): string {
  const match = disposition?.match(/filename="((?:[^"\\]|\\.)*)"/);
  return match ? match[1].replace(/\\(.)/g, '$1') : '';
}

export class ApiClient {
  private token: string | null = null;
  private pendingToken: Promise<string | null> | null = null;

  constructor(
    private readonly env: ApiEnvironment,
    private readonly timeoutMs: number = REQUEST_TIMEOUT_MS,
  ) {}

  get csrfToken(): string | null {
    return this.token;
  }

  /** Takes the token that the login answer hands out. */
  setCsrfToken(token: string | null): void {
    this.token = token && token !== '' ? token : null;
  }

  /** Forgets the token and the stored sign-in state (after logout, or a 401). */
  forgetSession(): void {
    this.token = null;
    for (const key of SIGN_IN_KEYS) {
      try {
        this.env.storage?.removeItem(key);
      } catch {
        // Storage may be unavailable (private mode); nothing to forget then.
      }
    }
  }

  get<T>(path: string, options?: CallOptions): Promise<T> {
    return this.request<T>('GET', path, undefined, options);
  }
  post<T>(path: string, body?: unknown, options?: CallOptions): Promise<T> {
    return this.request<T>('POST', path, body, options);
  }
  put<T>(path: string, body?: unknown, options?: CallOptions): Promise<T> {
    return this.request<T>('PUT', path, body, options);
  }
  delete<T>(path: string, body?: unknown, options?: CallOptions): Promise<T> {
    return this.request<T>('DELETE', path, body, options);
  }

  /** Downloads a file; a refusal is read as the envelope, as for every other call. */
  async download(path: string, options: CallOptions = {}): Promise<DownloadedFile> {
    return (await this.send('GET', this.resolve(path), {}, { timeoutMs: options.timeoutMs, asFile: true })) as DownloadedFile;
  }

  async request<T>(method: string, path: string, body?: unknown, options: CallOptions = {}): Promise<T> {
    const upper = method.toUpperCase();
    const url = this.resolve(path);
    const headers: Record<string, string> = {};
    if (!SAFE_METHODS.has(upper) && !TOKENLESS_PATHS.has(url.pathname)) {
      headers[CSRF_HEADER] = await this.requireToken();
    }
    return (await this.send(upper, url, headers, { ...options, body })) as T;
  }

  private resolve(path: string): URL {
    const origin = this.env.location.origin;
    const target =
      path.startsWith('/') && !path.startsWith('//') && path !== API_BASE && !path.startsWith(`${API_BASE}/`)
        ? `${API_BASE}${path}`
        : path;
    let url: URL;
    try {
      url = new URL(target, origin);
    } catch {
      throw new ApiError('Panel API requests must use the same origin', 0);
    }
    if (url.origin !== origin) throw new ApiError('Panel API requests must use the same origin', 0);
    return url;
  }

  /**
   * The CSRF token for a changing request the client does not send itself
   * (an upload with progress through XMLHttpRequest), fetched when needed.
   */
  csrfTokenForRequest(): Promise<string> {
    return this.requireToken();
  }

  private async requireToken(): Promise<string> {
    if (this.token === null) {
      // One token fetch at a time: concurrent requests share it.
      this.pendingToken ??= this.fetchToken().finally(() => {
        this.pendingToken = null;
      });
      await this.pendingToken;
    }
    if (this.token === null) throw new ApiError('Session verification required', 0);
    return this.token;
  }

  private async fetchToken(): Promise<string | null> {
    try {
      await this.send('GET', this.resolve(TOKEN_PATH), {}, { isTokenFetch: true });
    } catch {
      // Answered below as "Session verification required".
    }
    return this.token;
  }

  private async send(
    method: string,
    url: URL,
    extraHeaders: Record<string, string>,
    { body, isTokenFetch = false, timeoutMs = this.timeoutMs, ownUnauthorized = false, asFile = false }: SendOptions,
  ): Promise<unknown> {
    const headers: Record<string, string> = { Accept: 'application/json', ...extraHeaders };
    const init: RequestInit = { method, headers, credentials: 'same-origin', cache: 'no-store' };
    if (body instanceof FormData) {
      // An upload: the browser writes the multipart type with its boundary.
      init.body = body;
    } else if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }

    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    init.signal = controller.signal;
    let response: Response;
    let text = '';
    let file: Blob | null = null;
    try {
      response = await this.env.fetch(url.toString(), init);
      if (asFile && response.ok) file = await response.blob();
      else text = await response.text();
    } catch (err) {
      if (controller.signal.aborted) throw new ApiError('Request timed out', 0);
      throw new ApiError(err instanceof Error && err.message ? err.message : 'Network error', 0);
    } finally {
      clearTimeout(timer);
    }

    if (file) return { blob: file, filename: attachmentName(response.headers.get('Content-Disposition')) };
    const envelope = readEnvelope(text);
    if (response.ok) {
      const fresh = response.headers.get(CSRF_HEADER);
      if (fresh) this.token = fresh;
    }
    const ownRefusal = ownUnauthorized && (response.headers.get('Content-Type') ?? '').startsWith('application/json');
    if (response.status === 401 && !ownRefusal) {
      this.forgetSession();
      if (!isTokenFetch && !onUnguardedPage(this.env.location.pathname)) this.env.location.assign('/login');
    }
    if (!response.ok || !envelope.success) {
      throw new ApiError(errorMessage(envelope, text, response.status), response.status, envelope.data, response.headers);
    }
    return envelope.data;
  }
}
