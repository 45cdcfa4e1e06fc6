// The code editor of the pages (Monaco) as a test drives it.
import type { Locator, Page } from 'playwright-core';

/** The n-th code editor of the page once Monaco has taken it over. */
export async function readyEditor(page: Page, index = 0): Promise<Locator> {
  const editor = page.locator('.code-editor').nth(index);
  await editor.and(page.locator('[data-editor-state="ready"]')).waitFor();
  return editor.locator('.monaco-editor');
}

/**
 * The lines Monaco draws (those in view), top to bottom, without the colour
 * swatches it puts before a CSS colour once the language worker has found it.
 */
export async function editorText(editor: Locator): Promise<string> {
  const lines = await editor.locator('.view-line').evaluateAll((nodes) =>
    nodes
      .map((n) => {
        const line = n.cloneNode(true) as HTMLElement;
        line.querySelectorAll('.colorpicker-color-decoration').forEach((swatch) => swatch.remove());
        return { top: parseFloat((n as HTMLElement).style.top), text: line.textContent ?? '' };
      })
      .sort((a, b) => a.top - b.top)
      .map((l) => l.text.replace(/\u00a0/g, ' ')),
  );
  return lines.join('\n').trimEnd();
}

/** Replaces the editor's text by typing, as a user would. */
export async function typeInto(page: Page, editor: Locator, text: string): Promise<void> {
  await editor.click();
  await page.keyboard.press('ControlOrMeta+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type(text);
}
