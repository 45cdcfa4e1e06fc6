import { useMemo } from 'react';
import { AdminOnly, Loading, useIsAdmin } from '../websites/common';
import { FileManager } from './FileManager';
import { FilesApi } from './filesApi';

/** The administrator's file manager over every website's site directory. */
export function FilesPage() {
  const admin = useIsAdmin();
  const files = useMemo(() => new FilesApi('/files'), []);
  return (
    <>
      <div className="page-header">
        <h1>Files</h1>
        <p className="muted">Browse, upload and edit the files of your websites.</p>
      </div>
      <section className="panel">
        {admin === null ? <Loading /> : admin ? <FileManager files={files} /> : <AdminOnly what="The file manager of all websites" />}
      </section>
    </>
  );
}
