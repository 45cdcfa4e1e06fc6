import { useState, type FormEvent } from 'react';
import type { MailTemplate, TemplateRule } from './types';

/** What a template save sends: the id and revision it edits (0 for a new template). */
export interface TemplateDraft {
  id: number;
  revision: number;
  name: string;
  subject: string;
  body: string;
  rules: Record<string, TemplateRule>;
}

interface RuleRow {
  name: string;
  pattern: string;
  maxLength: string;
}

const VARIABLE = /\{\{([a-z][a-z0-9_]{0,31})\}\}/g;

/** The variables a subject and body use, in the order they first appear. */
export function variablesOf(...texts: string[]): string[] {
  const seen = new Set<string>();
  for (const text of texts) for (const m of text.matchAll(VARIABLE)) seen.add(m[1]);
  return [...seen];
}

/**
 * Writes a template: name, subject and body with `{{variable}}` references,
 * and one reviewed rule (a pattern the whole value must match, and a maximum
 * length in bytes) per variable. Saving makes it a draft that needs review.
 */
export function TemplateEditor({
  template,
  busy,
  onSave,
  onCancel,
}: {
  template: MailTemplate | null;
  busy: boolean;
  onSave: (draft: TemplateDraft) => Promise<boolean>;
  onCancel: () => void;
}) {
  const [name, setName] = useState(template?.name ?? '');
  const [subject, setSubject] = useState(template?.subject ?? '');
  const [body, setBody] = useState(template?.body ?? '');
  const [rules, setRules] = useState<RuleRow[]>(
    Object.entries(template?.rules ?? {}).map(([n, r]) => ({ name: n, pattern: r.pattern, maxLength: String(r.max_length) })),
  );

  const missing = variablesOf(subject, body).filter((v) => !rules.some((r) => r.name === v));

  function setRule(index: number, change: Partial<RuleRow>) {
    setRules(rules.map((r, i) => (i === index ? { ...r, ...change } : r)));
  }

  function submit(event: FormEvent) {
    event.preventDefault();
    void onSave({
      id: template?.id ?? 0,
      revision: template?.revision ?? 0,
      name,
      subject,
      body,
      rules: Object.fromEntries(rules.map((r) => [r.name.trim(), { pattern: r.pattern, max_length: Number(r.maxLength) }])),
    });
  }

  const label = template ? `Edit template ${template.name}` : 'New template';
  return (
    <form className="form" onSubmit={submit} aria-label={label}>
      <h3>{template ? `${template.name} · revision ${template.revision}` : 'New template'}</h3>
      <label>
        Name
        <input value={name} onChange={(e) => setName(e.target.value)} required />
      </label>
      <label>
        Subject
        <input value={subject} onChange={(e) => setSubject(e.target.value)} required />
      </label>
      <label>
        Body
        <textarea className="template-body" value={body} onChange={(e) => setBody(e.target.value)} required spellCheck={false} />
      </label>
      <fieldset className="form">
        <legend>Variable rules</legend>
        {rules.map((r, i) => (
          <div className="rule-row" key={i}>
            <label>
              Variable
              <input value={r.name} onChange={(e) => setRule(i, { name: e.target.value })} spellCheck={false} />
            </label>
            <label>
              Pattern
              <input value={r.pattern} onChange={(e) => setRule(i, { pattern: e.target.value })} spellCheck={false} />
            </label>
            <label>
              Max length
              <input type="number" min={1} max={500} value={r.maxLength} onChange={(e) => setRule(i, { maxLength: e.target.value })} />
            </label>
            <button type="button" className="button secondary small-button" onClick={() => setRules(rules.filter((_, j) => j !== i))} aria-label={`Remove rule ${r.name}`}>
              Remove
            </button>
          </div>
        ))}
        <div className="actions">
          <button type="button" className="button secondary small-button" onClick={() => setRules([...rules, { name: '', pattern: '', maxLength: '100' }])}>
            Add rule
          </button>
          {missing.length > 0 && (
            <button
              type="button"
              className="button secondary small-button"
              onClick={() => setRules([...rules, ...missing.map((v) => ({ name: v, pattern: '', maxLength: '100' }))])}
            >
              Add rules for {missing.join(', ')}
            </button>
          )}
        </div>
      </fieldset>
      <div className="form-actions">
        <button type="button" className="button secondary" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" className="button" disabled={busy}>
          Save template
        </button>
      </div>
    </form>
  );
}
