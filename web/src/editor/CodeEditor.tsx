import { useEffect, useRef, useState } from 'react';
import { loadMonaco, type MonacoEditor } from './monaco';

function prefersDark(): boolean {
  const theme = document.documentElement.dataset.theme;
  if (theme) return theme === 'dark';
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
}

/**
 * A code editor: Monaco once it has loaded, a plain text area until then (or
 * when it cannot load), so the text can always be read and changed.
 *
 * Monaco keeps its own text while the user types: `value` replaces it only
 * when the editor is made and whenever `resetKey` changes (a text loaded
 * afresh). Pushing every rendered value back would move the cursor under a
 * fast typist, whose keys arrive before React renders the previous one.
 */
export function CodeEditor({
  value,
  resetKey = 0,
  onChange,
  readOnly = false,
  language = 'plaintext',
  label,
}: {
  value: string;
  resetKey?: number | string;
  onChange?: (value: string) => void;
  readOnly?: boolean;
  language?: string;
  label: string;
}) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<MonacoEditor | null>(null);
  const latest = useRef({ value, onChange });
  latest.current = { value, onChange };
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');

  useEffect(() => {
    let live = true;
    loadMonaco()
      .then((monaco) => {
        if (!live || !host.current) return;
        monaco.editor.setTheme(prefersDark() ? 'vs-dark' : 'vs');
        const made = monaco.editor.create(host.current, {
          value: latest.current.value,
          language,
          readOnly,
          automaticLayout: true,
          minimap: { enabled: false },
          scrollBeyondLastLine: false,
          ariaLabel: label,
          fontSize: 13,
        });
        made.onDidChangeModelContent(() => latest.current.onChange?.(made.getValue()));
        editor.current = made;
        setState('ready');
      })
      .catch(() => live && setState('failed'));
    return () => {
      live = false;
      editor.current?.dispose();
      editor.current = null;
    };
    // The editor is made once; value changes are passed on below.
  }, [language, readOnly, label]);

  useEffect(() => {
    const made = editor.current;
    if (made && made.getValue() !== latest.current.value) made.setValue(latest.current.value);
  }, [resetKey]);

  return (
    <div className="code-editor" data-editor-state={state}>
      {state !== 'ready' && (
        <textarea
          aria-label={label}
          value={value}
          readOnly={readOnly}
          spellCheck={false}
          onChange={(e) => onChange?.(e.target.value)}
        />
      )}
      <div ref={host} style={{ height: '100%', display: state === 'ready' ? 'block' : 'none' }} />
    </div>
  );
}
