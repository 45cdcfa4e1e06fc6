// The one dialog in which the panel asks before it deletes or overwrites
// what cannot be got back (src/components/Confirm.tsx).
import type { Page } from 'playwright-core';

export function confirmation(page: Page, title: string | RegExp) {
  return page.getByRole('dialog', { name: title });
}

/** Answers the open question with Cancel and waits until the dialog is gone. */
export async function cancelConfirmation(page: Page, title: string | RegExp): Promise<void> {
  const dialog = confirmation(page, title);
  await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
}

/**
 * Goes ahead: types `name` where the dialog asks for the object's name, then
 * presses its button `action`, and waits until the dialog is gone.
 */
export async function confirmAction(page: Page, title: string | RegExp, action: string, name?: string): Promise<void> {
  const dialog = confirmation(page, title);
  if (name !== undefined) await dialog.getByLabel(`Type ${name} to confirm`).fill(name);
  await dialog.getByRole('button', { name: action, exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
}
