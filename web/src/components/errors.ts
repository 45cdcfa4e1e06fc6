/** The text of a failure as the daemon (or the browser) gave it. */
export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
