import { ErrorBanner } from '../components/ui';
import { Link } from '../router';
import { ActionsHeader, HostProgress, Loading } from '../websites/common';
import { PhpVersionSelect, usePhpRuntime } from '../websites/PhpRuntime';
import type { Website } from '../websites/types';
import { VisibleWebsites } from '../websites/VisibleWebsites';

/** Every website the caller may see with its PHP version, to change or restart. */
export function PhpPage() {
  return (
    <VisibleWebsites
      title="PHP"
      summary="The PHP runtimes of your websites."
      columns={
        <>
          <th scope="col">Website</th>
          <th scope="col">PHP version</th>
          <ActionsHeader />
        </>
      }
      row={(site) => <PhpRow key={site.id} site={site} />}
    />
  );
}

function PhpRow({ site }: { site: Website }) {
  const { php, choice, setChoice, action, change, restart } = usePhpRuntime(site.id, site.domain);
  const p = php.data;
  return (
    <tr>
      <td>
        <Link href={`/websites/${site.id}/settings`}>{site.domain}</Link>
      </td>
      <td>
        {p ? (
          <PhpVersionSelect php={p} value={choice} onChange={setChoice} label={`PHP version of ${site.domain}`} />
        ) : (
          php.error ?? <Loading />
        )}
        <ErrorBanner message={action.error} />
        <HostProgress label={action.busy} />
        {action.notice && <span className="muted small"> {action.notice}</span>}
      </td>
      <td>
        <div className="actions">
          <button type="button" className="button small-button" disabled={!p || choice === p.php_version || action.busy !== null} onClick={change}>
            Change
          </button>
          <button type="button" className="button secondary small-button" disabled={!p || action.busy !== null} onClick={restart}>
            Restart
          </button>
        </div>
      </td>
    </tr>
  );
}
