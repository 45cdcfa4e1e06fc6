import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import tree from '../src/page-tree.json';
import { launchChromium, screenshot, signIn, signInError, submitSignIn } from './browser';
import { signInAvailable, startDaemon, type Daemon } from './daemon';
import { eventually } from './eventually';
import { limit } from './limits';

// A daemon that cannot sign users in makes these tests skip themselves, so a
// front-end change can be tried against an older binary; ctest sets
// YOLVANEX_BROWSER_TESTS=1, which makes a missing sign-in a failure instead.
const required = process.env.YOLVANEX_BROWSER_TESTS === '1';
const probe = required ? { available: true, reason: '' } : await signInAvailable();
if (!probe.available) console.warn(`browser tests skipped: ${probe.reason}`);

describe.skipIf(!probe.available)('the panel in a browser', () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  // Every test gets a fresh store: login protection counts every attempt per
  // address and per account, so one test's attempts must not reach another.
  async function withPanel(run: (daemon: Daemon, page: Page) => Promise<void>): Promise<void> {
    const daemon = await startDaemon();
    try {
      const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
      try {
        await run(daemon, await context.newPage());
      } finally {
        await context.close();
      }
    } finally {
      // The daemon stops also when the browser is gone and cannot close.
      await daemon.stop();
    }
  }

  it('signs in with the initial credentials and reaches the dashboard', async () => {
    await withPanel(async (daemon, page) => {
      await page.goto(`${daemon.origin}/login`);
      await page.getByRole('heading', { name: 'Sign in' }).waitFor();
      await screenshot(page, 'login');

      await submitSignIn(page, daemon.credentials());
      await page.waitForURL(`${daemon.origin}/dashboard`);
      await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
      await page.getByRole('button', { name: daemon.credentials().username }).waitFor();
      await eventually(() => page.getByRole('alert').count()).toBe(0);
      await screenshot(page, 'dashboard');
    });
  });

  it('shows "invalid credentials" for a wrong password', async () => {
    await withPanel(async (daemon, page) => {
      await page.goto(`${daemon.origin}/login`);
      await submitSignIn(page, { username: daemon.credentials().username, password: 'not-the-password' });
      expect(await signInError(page)).toBe('invalid credentials');
      expect(new URL(page.url()).pathname).toBe('/login');
    });
  });

  it('runs the security check in the worker once login protection asks for it', async () => {
    await withPanel(async (daemon, page) => {
      const { username, password } = daemon.credentials();
      await page.goto(`${daemon.origin}/login`);
      for (let attempt = 0; attempt < 5; attempt++) {
        await submitSignIn(page, { username, password: `wrong-${attempt}` });
        expect(await signInError(page)).toBe('invalid credentials');
      }

      const logins: Record<string, unknown>[] = [];
      let challenges = 0;
      page.on('request', (r) => {
        const path = new URL(r.url()).pathname;
        if (path === '/api/auth/login') logins.push(r.postDataJSON());
        if (path === '/api/auth/login-challenge') challenges++;
      });
      await submitSignIn(page, { username, password });
      await page.waitForURL(`${daemon.origin}/dashboard`);

      expect(challenges).toBe(1);
      expect(logins).toHaveLength(2);
      expect(logins[0]).not.toHaveProperty('challenge_nonce');
      expect(logins[1].challenge_token).toMatch(/^[0-9a-f]{64}$/);
      expect(logins[1].challenge_nonce).toMatch(/^[0-9]+$/);
    });
  });

  it('shows the DNS section of a website from its address', async () => {
    await withPanel(async (daemon, page) => {
      await signIn(page, daemon);
      await page.goto(`${daemon.origin}/websites/42/dns`);
      await page.getByRole('heading', { level: 1, name: 'Website #42' }).waitFor();
      await page.getByRole('heading', { level: 2, name: 'DNS' }).waitFor();
      const current = page.getByRole('navigation', { name: 'Website sections' }).locator('[aria-current="page"]');
      await eventually(() => current.textContent()).toBe('DNS');
      await eventually(() => current.getAttribute('href')).toBe('/websites/42/dns');
    });
  });

  it('follows the live panel log over the WebSocket on the installer page', async () => {
    await withPanel(async (daemon, page) => {
      await signIn(page, daemon);
      await page.goto(`${daemon.origin}/installer`);
      // The hub greets every new connection with its start-up lines, the first after a second.
      const log = page.getByRole('log');
      await log.getByText('Panel startup sequence initiated').waitFor();
      const first = JSON.parse((await log.textContent())!.split('\n')[0]);
      expect(first).toMatchObject({ type: 'log', data: { message: '[INFO] Panel startup sequence initiated' } });
      await page.getByText('Live panel log', { exact: true }).waitFor();
    });
  });

  // Every page of the tree, and concrete addresses that the daemon maps onto
  // the placeholder pages, with the title each must carry.
  const titles = new Map<string, string>();
  for (const { folder, ...rest } of tree.pages) {
    titles.set(`/${folder}`, 'title' in rest && rest.title ? rest.title : tree.defaultTitle);
  }
  for (const file of tree.notFound) titles.set(`/${file.replace(/index\.html$/, '')}`, tree.defaultTitle);
  titles.set('/websites/42', tree.defaultTitle);
  titles.set('/websites/shop.example.com/ssl/', tree.defaultTitle);
  titles.set('/mailbox/7', 'Mail Reader | yolVanex');
  titles.set('/mailbox/info@example.com', 'Mail Reader | yolVanex');
  titles.set('/no/such/page', tree.defaultTitle);

  // Each page loads the whole application and its first calls: on a loaded
  // two-core machine a few seconds apiece, so the case's limit grows with
  // the tree.
  it('gives every page of the tree its title', async () => {
    const escape = (t: string) => t.replace(/&/g, '&amp;');
    await withPanel(async (daemon, page) => {
      await signIn(page, daemon);
      for (const [path, title] of titles) {
        const answer = await page.goto(`${daemon.origin}${path}`);
        expect(answer?.status(), path).toBe(200);
        expect((await answer!.text()).match(/<title>([^<]*)<\/title>/)?.[1], path).toBe(escape(title));
        if (path !== '/') await eventually(() => page.title(), path).toBe(title); // the root page moves on
      }
    });
  }, limit(60_000 + 5_000 * titles.size));

  it('sends the user to /login when the session has expired', async () => {
    await withPanel(async (daemon, page) => {
      await signIn(page, daemon);
      // Leave the dashboard first: its own next call would send it to /login and abort the navigation below.
      await page.goto('about:blank');
      execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(daemon.dbDir, 'system.db'), 'UPDATE browser_sessions SET expires_at = 1;']);
      // The settings page leaves for /login as soon as its first call is refused, often before its own load event.
      await page.goto(`${daemon.origin}/settings`, { waitUntil: 'commit' });
      await page.waitForURL(`${daemon.origin}/login`);
      await eventually(() => page.evaluate(() => localStorage.getItem('yolvanex_user'))).toBeNull();
    });
  });
});
