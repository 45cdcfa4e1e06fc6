import { ApiClient } from './client';

export { ApiError, HOST_CHANGE_TIMEOUT_MS, type DownloadedFile } from './client';

function browserStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The application's single client, bound to this page's origin. */
export const api = new ApiClient({
  fetch: (input, init) => window.fetch(input, init),
  storage: browserStorage(),
  location: {
    get origin() {
      return window.location.origin;
    },
    get pathname() {
      return window.location.pathname;
    },
    assign: (url) => window.location.assign(url),
  },
});
