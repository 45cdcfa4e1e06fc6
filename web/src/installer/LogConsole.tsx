import { useLayoutEffect, useRef } from 'react';

/** A terminal-like view that follows new lines unless the reader scrolled up. */
export function LogConsole({ lines, caption }: { lines: string[]; caption: string }) {
  const box = useRef<HTMLPreElement>(null);
  const following = useRef(true);

  useLayoutEffect(() => {
    const el = box.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [lines]);

  return (
    <figure className="console">
      <figcaption>{caption}</figcaption>
      <pre
        ref={box}
        role="log"
        aria-live="polite"
        tabIndex={0}
        onScroll={(e) => {
          const el = e.currentTarget;
          following.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        }}
      >
        {lines.length === 0 ? <span className="muted">Waiting for log output…</span> : lines.join('\n')}
      </pre>
    </figure>
  );
}
