// The state words the daemon sends are identifiers ("not_installed",
// "no_jobs"); a badge shows them as words a person reads and keeps the raw
// value as its title, which is what the daemon's documentation names.
const WORDS: Record<string, string> = {
  no_jobs: 'no installation yet',
  not_installed: 'not installed',
  not_configured: 'not configured',
  not_found: 'not found',
  partially_completed: 'partly completed',
};

export function statusWords(status: string): string {
  return WORDS[status] ?? status.replace(/_/g, ' ');
}

export function StatusBadge({ status }: { status: string }) {
  return (
    <span className={`badge status-${status}`} title={status}>
      {statusWords(status)}
    </span>
  );
}
