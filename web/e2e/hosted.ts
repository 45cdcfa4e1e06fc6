// Browser sessions against a daemon on a host of its own (host.ts): one
// fresh host and store per test, signed in as its administrator.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { expect } from 'vitest';
import { screenshot, submitSignIn } from './browser';
import { startHostedDaemon, type HostedDaemon, type HostOptions } from './host';
import { httpsCall } from './daemon';

export interface Panel {
  daemon: HostedDaemon;
  context: BrowserContext;
  page: Page;
}

export async function signIn(daemon: HostedDaemon, page: Page, credentials = daemon.credentials()): Promise<void> {
  await page.goto(`${daemon.origin}/login`);
  await submitSignIn(page, credentials);
  await page.waitForURL(`${daemon.origin}/dashboard`);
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
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  try {
    await signIn(daemon, page);
    await test({ daemon, context, page });
  } catch (err) {
    // What the page showed and what the daemon logged say more than a locator.
    const name = (expect.getState().currentTestName ?? 'test').replace(/[^a-z0-9]+/gi, '-').slice(-60);
    await screenshot(page, `failed-${name}`).catch(() => {});
    console.error(daemon.output().slice(-4000));
    throw err;
  } finally {
    await context.close();
    await daemon.stop();
  }
}

/** Calls the API as the signed-in user of `page`, as the web application does. */
export async function apiCall(
  page: Page,
  method: string,
  path: string,
  body?: unknown,
): Promise<{ status: number; envelope: { success: boolean; data: any; error?: string } }> {
  return page.evaluate(
    async ({ method, path, body }) => {
      const me = await fetch('/api/auth/me', { credentials: 'same-origin' });
      const token = me.headers.get('X-Yolvanex-CSRF') ?? '';
      const answer = await fetch(`/api${path}`, {
        method,
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Yolvanex-CSRF': token },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: answer.status, envelope: await answer.json() };
    },
    { method, path, body },
  );
}

/** A panel account of role user, made by the administrator through the API. */
export async function newUser(page: Page, username: string, password = 'correct-horse-battery'): Promise<{ id: number; username: string; password: string }> {
  const made = await apiCall(page, 'POST', '/system/users', { username, password });
  if (made.status !== 200) throw new Error(`create ${username}: ${made.status} ${JSON.stringify(made.envelope)}`);
  return { id: made.envelope.data.id, username, password };
}

export { httpsCall };
