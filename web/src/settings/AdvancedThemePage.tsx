import { useState } from 'react';
import { Link } from '../router';
import { PALETTES, chooseTheme, choosePalette, storedPalette, storedTheme, type Palette, type Theme } from '../theme';
import './theme-settings.css';

const THEMES: { id: Theme | 'system'; label: string; note: string }[] = [
  { id: 'system', label: 'Follow the system', note: "Light or dark as this device's setting says." },
  { id: 'light', label: 'Light', note: 'Dark text on light surfaces.' },
  { id: 'dark', label: 'Dark', note: 'Light text on dark surfaces, easier on the eyes at night.' },
];

/** The look of the panel in this browser: theme and accent colour, kept in the browser's storage. */
export function AdvancedThemePage() {
  const [theme, setTheme] = useState<Theme | 'system'>(() => storedTheme() ?? 'system');
  const [palette, setPalette] = useState<Palette>(storedPalette);

  return (
    <>
      <div className="page-header">
        <h1>Advanced theme settings</h1>
        <p className="muted">Fine-tune the look of the panel. The choices apply to this browser only.</p>
      </div>
      <nav className="related" aria-label="Related pages">
        <Link href="/settings" className="button secondary">
          Back to System Settings
        </Link>
      </nav>
      <div className="theme-settings">
        <section className="panel" aria-labelledby="theme-heading">
          <h2 id="theme-heading">Theme</h2>
          <fieldset className="choice-list">
            <legend className="visually-hidden">Theme</legend>
            {THEMES.map((t) => (
              <label key={t.id} className="choice">
                <input
                  type="radio"
                  name="theme"
                  checked={theme === t.id}
                  onChange={() => {
                    chooseTheme(t.id === 'system' ? null : t.id);
                    setTheme(t.id);
                  }}
                />
                <span>
                  <strong>{t.label}</strong>
                  <span className="muted small"> {t.note}</span>
                </span>
              </label>
            ))}
          </fieldset>
        </section>
        <section className="panel" aria-labelledby="palette-heading">
          <h2 id="palette-heading">Accent colour</h2>
          <fieldset className="swatches">
            <legend className="visually-hidden">Accent colour</legend>
            {PALETTES.map((p) => (
              <label key={p.id} className="swatch" data-swatch={p.id}>
                <input
                  type="radio"
                  name="palette"
                  checked={palette === p.id}
                  onChange={() => {
                    choosePalette(p.id);
                    setPalette(p.id);
                  }}
                />
                <span className="swatch-colour" aria-hidden="true" />
                {p.label}
              </label>
            ))}
          </fieldset>
        </section>
        <section className="panel" aria-labelledby="preview-heading">
          <h2 id="preview-heading">Preview</h2>
          <div className="theme-preview">
            <p>
              A paragraph with a <a href="#preview-heading">link</a> and a <span className="badge status-active">active</span> badge.
            </p>
            <div className="actions">
              <button type="button" className="button">
                Primary
              </button>
              <button type="button" className="button secondary">
                Secondary
              </button>
              <button type="button" className="button danger">
                Danger
              </button>
            </div>
          </div>
        </section>
      </div>
    </>
  );
}
