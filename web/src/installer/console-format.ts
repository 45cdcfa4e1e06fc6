/**
 * One line of the installer's log console: a job log line (`level`, `line`)
 * reads "[LEVEL] line" with the level padded to five characters; anything
 * else is shown as its JSON text.
 */
export function formatConsoleMessage(message: unknown): string {
  if (message !== null && typeof message === 'object' && !Array.isArray(message)) {
    const { level, line } = message as { level?: unknown; line?: unknown };
    if (typeof level === 'string' && typeof line === 'string') {
      return `[${level.toUpperCase().padEnd(5, ' ')}] ${line}`;
    }
  }
  return JSON.stringify(message) ?? String(message);
}

/** A WebSocket text frame: JSON is formatted, other text is shown as sent. */
export function formatSocketFrame(frame: string): string {
  try {
    return formatConsoleMessage(JSON.parse(frame));
  } catch {
    return frame;
  }
}
