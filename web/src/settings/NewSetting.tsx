import { useState, type FormEvent } from 'react';
import { api } from '../api';
import { ErrorBanner } from '../components/ui';
import { useAction } from '../components/useAction';

/** Adds a setting the list does not hold yet; the daemon accepts any key. */
export function NewSetting({ taken, onSaved }: { taken: string[]; onSaved: () => Promise<void> }) {
  const [key, setKey] = useState('');
  const [value, setValue] = useState('');
  const { busy, error, run } = useAction();
  const name = key.trim();
  // An existing key is changed through its own row, where its value shows.
  const exists = taken.includes(name);

  async function add(event: FormEvent) {
    event.preventDefault();
    if (name === '' || exists) return;
    await run(async () => {
      await api.put(`/system/settings/${encodeURIComponent(name)}`, { value });
      setKey('');
      setValue('');
      await onSaved();
    });
  }

  return (
    <form className="inline-form" onSubmit={add} aria-label="Add a setting" style={{ marginTop: 14 }}>
      <label>
        Key
        <input value={key} onChange={(e) => setKey(e.target.value)} spellCheck={false} autoComplete="off" required />
      </label>
      <label>
        Value
        <input value={value} onChange={(e) => setValue(e.target.value)} spellCheck={false} autoComplete="off" />
      </label>
      <button type="submit" className="button secondary" disabled={busy || name === '' || exists}>
        Add setting
      </button>
      {exists && <span className="muted small">{name} exists: edit it in its row.</span>}
      <ErrorBanner message={error} />
    </form>
  );
}
