import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import type { Credentials, Daemon } from './daemon';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
}

const screenshotDir =
  process.env.YOL_SCREENSHOT_DIR || join(resolve(fileURLToPath(new URL('../..', import.meta.url))), 'build', 'screenshots');

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
}

/** Fills in and sends the sign-in form of the page at /login; returns once the first answer arrived. */
export async function submitSignIn(page: Page, { username, password }: Credentials): Promise<void> {
  await page.getByLabel('User name').fill(username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  const answered = page.waitForResponse(
    (r) => new URL(r.url()).pathname === '/api/auth/login' && r.request().method() === 'POST',
  );
  await page.getByRole('button', { name: 'Sign in' }).click();
  await answered;
}

/** Waits until the form is ready again after an answer and returns the error banner's text. */
export async function signInError(page: Page): Promise<string> {
  await page.getByRole('button', { name: 'Sign in' }).and(page.locator(':enabled')).waitFor();
  return (await page.getByRole('alert').textContent())?.trim() ?? '';
}

/** Signs in on the login page (the initial administrator unless told otherwise) and waits for the dashboard. */
export async function signIn(page: Page, daemon: Daemon, credentials: Credentials = daemon.credentials()): Promise<void> {
  await page.goto(`${daemon.origin}/login`);
  await submitSignIn(page, credentials);
  await page.waitForURL(`${daemon.origin}/dashboard`);
}
