// Browser sessions against a daemon on a host of its own (host.ts): one
// fresh host and store per test, signed in as its administrator.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { expect } from 'vitest';
import { apiSession } from './api';
import { screenshot, signIn } from './browser';
import type { Credentials, Daemon } from './daemon';
import { startHostedDaemon, type HostedDaemon, type HostOptions } from './host';

export interface Panel {
  daemon: HostedDaemon;
  context: BrowserContext;
  page: Page;
}

/** Runs `test` with a fresh host, a new browser context and its administrator signed in. */
export async function withHostedPanel(
  browser: Browser,
  test: (panel: Panel) => Promise<void>,
  options: HostOptions = {},
): Promise<void> {
  const daemon = await startHostedDaemon(options);
  // Defaults of the zones new websites get.
  daemon.setSetting('dns_nameservers', 'ns1.example.net, ns2.example.net');
  daemon.setSetting('dns_public_ipv4', '203.0.113.10');
  try {
    await withSignedInPage(browser, daemon, daemon.credentials(), (session) => test({ daemon, ...session }));
  } finally {
    await daemon.stop();
  }
}

/** Runs `test` in a new browser context signed in as `credentials`. */
export async function withSignedInPage(
  browser: Browser,
  daemon: Daemon,
  credentials: Credentials,
  test: (session: { context: BrowserContext; page: Page }) => Promise<void>,
): Promise<void> {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  try {
    await reportingFailure(page, daemon, async () => {
      await signIn(page, daemon, credentials);
      await test({ context, page });
    });
  } finally {
    await context.close();
  }
}

/** Runs `test` on `page`; a failure leaves a screenshot and the end of the daemon's output. */
export async function reportingFailure(page: Page, daemon: Daemon, test: () => Promise<void>): Promise<void> {
  try {
    await test();
  } catch (err) {
    // What the page showed and what the daemon logged say more than a locator.
    const name = (expect.getState().currentTestName ?? 'test').replace(/[^a-z0-9]+/gi, '-').slice(-60);
    await screenshot(page, `failed-${name}`).catch(() => {});
    console.error(daemon.output().slice(-4000));
    throw err;
  }
}

/** A panel account of role user, made by the administrator through the API. */
export async function newUser(daemon: Daemon, username: string, password = 'correct-horse-battery'): Promise<Credentials> {
  const admin = await apiSession(daemon, daemon.credentials());
  const made = await admin.call('POST', '/system/users', { username, password });
  if (made.status !== 200) throw new Error(`create ${username}: ${made.status} ${made.error}`);
  return { username, password };
}

/** Creates a website on the websites page and waits until the daemon reports it made. */
export async function createSite(page: Page, origin: string, domain: string): Promise<void> {
  await page.goto(`${origin}/websites`);
  await page.getByLabel('Domain').fill(domain);
  await page.getByRole('button', { name: 'Create website' }).click();
  await page.getByRole('status').filter({ hasText: `Website ${domain} created.` }).waitFor({ timeout: 120_000 });
}
