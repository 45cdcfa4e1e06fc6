import { createContext, useCallback, useContext, useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';

/** What an action that cannot be undone asks before it runs. */
export interface ConfirmRequest {
  /** The question, such as "Delete zone example.com?". */
  title: string;
  /** What is lost; shown under the question. */
  body?: ReactNode;
  /** The label of the button that goes ahead, such as "Delete zone". */
  action: string;
  /**
   * A whole object's name that the user types before the button goes ahead:
   * a deletion of everything a name stands for is never one slip of the mouse.
   */
  typeToConfirm?: string;
}

type Ask = (request: ConfirmRequest) => Promise<boolean>;

const ConfirmContext = createContext<Ask | null>(null);

/**
 * Asks before an action that deletes or overwrites what cannot be got back;
 * resolves true only when the user went ahead.
 */
export function useConfirm(): Ask {
  const ask = useContext(ConfirmContext);
  if (!ask) throw new Error('useConfirm needs a ConfirmProvider above it');
  return ask;
}

interface Pending extends ConfirmRequest {
  answer: (yes: boolean) => void;
}

/** Holds the one confirmation dialog of the page; every page asks through it. */
export function ConfirmProvider({ children }: { children: ReactNode }) {
  const [pending, setPending] = useState<Pending | null>(null);
  const ask = useCallback<Ask>(
    (request) =>
      new Promise<boolean>((resolve) => {
        setPending((earlier) => {
          // A second question replaces an open one, which counts as cancelled.
          earlier?.answer(false);
          return { ...request, answer: resolve };
        });
      }),
    [],
  );
  const close = (yes: boolean) => {
    pending?.answer(yes);
    setPending(null);
  };
  return (
    <ConfirmContext.Provider value={ask}>
      {children}
      {pending && <ConfirmDialog key={pending.title} request={pending} onAnswer={close} />}
    </ConfirmContext.Provider>
  );
}

function ConfirmDialog({ request, onAnswer }: { request: ConfirmRequest; onAnswer: (yes: boolean) => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [typed, setTyped] = useState('');
  useEffect(() => {
    dialog.current?.showModal();
  }, []);
  const { title, body, action, typeToConfirm } = request;
  const ready = typeToConfirm === undefined || typed === typeToConfirm;

  function submit(event: FormEvent) {
    event.preventDefault();
    if (ready) onAnswer(true);
  }

  return (
    <dialog
      ref={dialog}
      className="dialog confirm-dialog"
      aria-labelledby="confirm-title"
      aria-describedby={body ? 'confirm-body' : undefined}
      // Escape closes the dialog: the same as Cancel.
      onCancel={(e) => {
        e.preventDefault();
        onAnswer(false);
      }}
    >
      <form className="form" onSubmit={submit}>
        <h2 id="confirm-title">{title}</h2>
        {body && (
          <div id="confirm-body" className="confirm-body">
            {body}
          </div>
        )}
        <p className="muted small">This cannot be undone.</p>
        {typeToConfirm !== undefined && (
          <label>
            Type <strong className="confirm-name">{typeToConfirm}</strong> to confirm
            <input value={typed} onChange={(e) => setTyped(e.target.value)} autoComplete="off" spellCheck={false} autoFocus />
          </label>
        )}
        <div className="form-actions">
          <button type="button" className="button secondary" onClick={() => onAnswer(false)} autoFocus={typeToConfirm === undefined}>
            Cancel
          </button>
          <button type="submit" className="button danger" disabled={!ready}>
            {action}
          </button>
        </div>
      </form>
    </dialog>
  );
}
