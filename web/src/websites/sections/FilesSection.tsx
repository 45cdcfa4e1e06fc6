import { useMemo, useState } from 'react';
import { FileManager } from '../../files/FileManager';
import { FilesApi } from '../../files/filesApi';
import { HOST_CHANGE, siteApi } from '../common';
import type { Website } from '../types';

const SCOPES = [
  { scope: 'files', label: 'Website files' },
  { scope: 'files-home', label: 'Home' },
] as const;

/**
 * The website's own files: its document root, or its site directory with the
 * public and private folders. Every call waits for the host lock.
 */
export function FilesSection({ website }: { website: Website }) {
  const [scope, setScope] = useState<'files' | 'files-home'>('files');
  const files = useMemo(() => new FilesApi(`${siteApi(website.id)}/${scope}`, HOST_CHANGE), [website.id, scope]);
  return (
    <>
      <div className="actions" role="group" aria-label="File scope" style={{ marginBottom: 10 }}>
        {SCOPES.map((s) => (
          <button
            key={s.scope}
            type="button"
            className={`button${scope === s.scope ? '' : ' secondary'}`}
            aria-pressed={scope === s.scope}
            onClick={() => setScope(s.scope)}
          >
            {s.label}
          </button>
        ))}
      </div>
      <FileManager key={scope} files={files} slow />
    </>
  );
}
