// The Monaco editor, loaded on first use from the panel's own copy under
// /monaco/vs/ (its loader, language modules, workers and fonts), so an
// editor page never reaches another origin.

/** The part of Monaco's API the panel's editors use. */
export interface MonacoEditor {
  getValue(): string;
  setValue(value: string): void;
  updateOptions(options: Record<string, unknown>): void;
  onDidChangeModelContent(listener: () => void): { dispose(): void };
  dispose(): void;
}

export interface Monaco {
  editor: {
    create(element: HTMLElement, options: Record<string, unknown>): MonacoEditor;
    setTheme(theme: string): void;
  };
}

const BASE = '/monaco/vs';

interface AmdRequire {
  (modules: string[], onLoad: (...modules: unknown[]) => void, onError: (err: unknown) => void): void;
  config(options: Record<string, unknown>): void;
}

let loading: Promise<Monaco> | null = null;

export function loadMonaco(): Promise<Monaco> {
  loading ??= new Promise<Monaco>((resolve, reject) => {
    const style = document.createElement('link');
    style.rel = 'stylesheet';
    style.href = `${BASE}/editor/editor.main.css`;
    document.head.append(style);
    const script = document.createElement('script');
    script.src = `${BASE}/loader.js`;
    script.onload = () => {
      const amd = (window as unknown as { require: AmdRequire }).require;
      amd.config({ paths: { vs: BASE } });
      amd(
        ['vs/editor/editor.main'],
        (main) => resolve(((main as Monaco | undefined)?.editor ? main : (window as unknown as { monaco: Monaco }).monaco) as Monaco),
        (err) => reject(err instanceof Error ? err : new Error('the code editor could not be loaded')),
      );
    };
    script.onerror = () => reject(new Error('the code editor could not be loaded'));
    document.head.append(script);
  }).catch((err: unknown) => {
    loading = null;
    throw err;
  });
  return loading;
}
