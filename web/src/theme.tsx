import { useState } from 'react';

export type Theme = 'light' | 'dark';
const THEME_KEY = 'yolvanex_theme';
const PALETTE_KEY = 'yolvanex_palette';

/** The accent colours the panel offers; the first is the default. */
export const PALETTES = [
  { id: 'blue', label: 'Blue' },
  { id: 'teal', label: 'Teal' },
  { id: 'violet', label: 'Violet' },
  { id: 'amber', label: 'Amber' },
] as const;
export type Palette = (typeof PALETTES)[number]['id'];

export function storedPalette(): Palette {
  try {
    const value = localStorage.getItem(PALETTE_KEY);
    return PALETTES.some((p) => p.id === value) ? (value as Palette) : 'blue';
  } catch {
    return 'blue';
  }
}

/** Keeps the accent colour for this browser; the default palette needs no record. */
export function choosePalette(palette: Palette): void {
  if (palette === 'blue') delete document.documentElement.dataset.palette;
  else document.documentElement.dataset.palette = palette;
  try {
    if (palette === 'blue') localStorage.removeItem(PALETTE_KEY);
    else localStorage.setItem(PALETTE_KEY, palette);
  } catch {
    // The choice then lasts for this page only.
  }
}

/** Light, dark, or null to follow the system. */
export function chooseTheme(theme: Theme | null): void {
  if (theme) document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
  try {
    if (theme) localStorage.setItem(THEME_KEY, theme);
    else localStorage.removeItem(THEME_KEY);
  } catch {
    // The choice then lasts for this page only.
  }
}

export function storedTheme(): Theme | null {
  try {
    const value = localStorage.getItem(THEME_KEY);
    return value === 'light' || value === 'dark' ? value : null;
  } catch {
    return null;
  }
}

function systemTheme(): Theme {
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

/** Applies the stored choice; without one the style sheet follows the system. */
export function applyStoredTheme(): void {
  const theme = storedTheme();
  if (theme) document.documentElement.dataset.theme = theme;
  const palette = storedPalette();
  if (palette !== 'blue') document.documentElement.dataset.palette = palette;
}

export function ThemeToggle() {
  const [theme, setTheme] = useState<Theme>(() => storedTheme() ?? systemTheme());
  const next: Theme = theme === 'dark' ? 'light' : 'dark';
  function toggle() {
    chooseTheme(next);
    setTheme(next);
  }
  return (
    <button type="button" className="icon-button" onClick={toggle} aria-label={`Switch to ${next} theme`} title={`Switch to ${next} theme`}>
      <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
        {theme === 'dark' ? (
          <>
            <circle cx="12" cy="12" r="4" />
            <path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
          </>
        ) : (
          <path d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z" />
        )}
      </svg>
    </button>
  );
}
