// The file operations of one root, as the daemon answers them: the
// administrator's `/files` or a website's `/domains/<site>/files` and
// `…/files-home`. Ids go to the daemon exactly as it listed them.
import { api, ApiError, HOST_CHANGE_TIMEOUT_MS } from '../api';
import type { CallOptions } from '../api/client';

export interface FileItem {
  id: string;
  name: string;
  type: 'folder' | 'file';
  parentId?: string;
  sizeBytes?: number;
  extension?: string;
  mimeType?: string;
  updatedAt: string;
  readOnly?: boolean;
  owner: { id: string; name: string };
  permissions: string;
  meta: { gid: number; mode: string; symbolic: string; uid: number };
}

export interface ReadPayload {
  id: string;
  name: string;
  sizeBytes: number;
  mimeType: string;
  extension: string;
  content: string;
  updatedAt: string;
  version: string;
}

export interface WriteOut {
  id: string;
  written: number;
  sizeBytes: number;
  updatedAt: string;
  version: string;
}

export interface MoveOut {
  moved_count: number;
  moved_ids: string[];
  webserver_restarted: boolean;
}

const q = (value: string) => encodeURIComponent(value);

export class FilesApi {
  /** Uploads and archive work may take minutes on any root. */
  private readonly long: CallOptions;

  /** `base` is below /api, without a trailing slash (/files, /domains/7/files-home). */
  constructor(
    readonly base: string,
    private readonly options: CallOptions = {},
  ) {
    this.long = { ...options, timeoutMs: Math.max(options.timeoutMs ?? 0, HOST_CHANGE_TIMEOUT_MS) };
  }

  list(folderId: string): Promise<FileItem[]> {
    return api.get<FileItem[]>(`${this.base}/list?folder_id=${q(folderId)}`, this.options);
  }
  mkdir(folderId: string, name: string) {
    return api.post<{ id: string }>(`${this.base}/mkdir`, { folder_id: folderId, name }, this.options);
  }
  rename(itemId: string, newName: string) {
    return api.post<{ new_id: string; old_id: string }>(`${this.base}/rename`, { item_id: itemId, new_name: newName }, this.options);
  }
  move(itemIds: string[], targetFolderId: string) {
    return api.post<MoveOut>(`${this.base}/move`, { item_ids: itemIds, target_folder_id: targetFolderId }, this.options);
  }
  remove(itemIds: string[]) {
    return api.post<{ removed: number }>(`${this.base}/delete`, { item_ids: itemIds }, this.options);
  }
  read(itemId: string) {
    return api.get<ReadPayload>(`${this.base}/read?item_id=${q(itemId)}`, this.options);
  }
  write(body: { item_id: string; content: string; version?: string; create_only?: boolean }) {
    return api.post<WriteOut>(`${this.base}/write`, body, this.options);
  }
  zip(itemIds: string[], folderId: string, name: string) {
    return api.post<{ entries: number; id: string }>(`${this.base}/zip`, { item_ids: itemIds, folder_id: folderId, name }, this.long);
  }
  unzip(itemId: string, folderId: string, name: string) {
    return api.post<{ entries: number; id: string }>(`${this.base}/unzip`, { item_id: itemId, folder_id: folderId, name }, this.long);
  }
  permissions(itemIds: string[], mode: string, repair: boolean, recursive: boolean) {
    return api.post<{ changed: number }>(`${this.base}/permissions`, { item_ids: itemIds, mode, repair, recursive }, this.options);
  }
  /** Address of a download or preview, opened by the browser itself (the session cookie goes along). */
  href(action: 'download' | 'preview', itemId: string): string {
    return `/api${this.base}/${action}?item_id=${q(itemId)}`;
  }

  /** Uploads files into a folder as one form (field `files`), reporting the share sent. */
  async upload(folderId: string, files: File[], onProgress: (share: number) => void): Promise<unknown> {
    const token = await api.csrfTokenForRequest();
    const form = new FormData();
    for (const file of files) form.append('files', file, file.name);
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', `/api${this.base}/upload?folder_id=${q(folderId)}`);
      xhr.withCredentials = true;
      xhr.setRequestHeader('Accept', 'application/json');
      xhr.setRequestHeader('X-Yolvanex-CSRF', token);
      xhr.timeout = this.long.timeoutMs!;
      xhr.upload.onprogress = (e) => e.lengthComputable && onProgress(e.loaded / e.total);
      xhr.onload = () => {
        let envelope: { success?: boolean; data?: unknown; error?: string } = {};
        try {
          envelope = JSON.parse(xhr.responseText);
        } catch {
          // Answered below by the status.
        }
        if (xhr.status >= 200 && xhr.status < 300 && envelope.success !== false) resolve(envelope.data);
        else reject(new ApiError(envelope.error || xhr.responseText.trim() || `Request failed with HTTP ${xhr.status}`, xhr.status));
      };
      xhr.onerror = () => reject(new ApiError('Network error', 0));
      xhr.ontimeout = () => reject(new ApiError('Request timed out', 0));
      xhr.send(form);
    });
  }
}

/** The ids of the folders from the root down to `id` ("a/b/c" → "", "a", "a/b", "a/b/c"). */
export function breadcrumbs(id: string): { id: string; name: string }[] {
  const parts = id.split('/').filter((p) => p !== '');
  return [{ id: '', name: 'Root' }, ...parts.map((name, i) => ({ id: parts.slice(0, i + 1).join('/'), name }))];
}

const LANGUAGES: Record<string, string> = {
  js: 'javascript',
  mjs: 'javascript',
  ts: 'typescript',
  json: 'json',
  css: 'css',
  scss: 'scss',
  less: 'less',
  html: 'html',
  htm: 'html',
  xml: 'xml',
  svg: 'xml',
  php: 'php',
  md: 'markdown',
  yml: 'yaml',
  yaml: 'yaml',
  ini: 'ini',
  conf: 'ini',
  sql: 'sql',
  py: 'python',
  sh: 'shell',
};

/** The editor's language for a file's extension. */
export function languageOf(extension: string | undefined): string {
  return LANGUAGES[(extension ?? '').toLowerCase()] ?? 'plaintext';
}
