// The dashboard, services, users and settings pages against the daemon on a
// host of its own, inside the host-path sandbox, where its watchdog looks at
// the service manager's recording fake. One store for the file.
import { readFileSync } from 'node:fs';
import type { Browser, BrowserContext, Locator, Page, Request } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiSession, type ApiSession } from './api';
import { launchChromium, screenshot, signIn } from './browser';
import { startDaemon, type Daemon } from './daemon';
import { inSandbox, setAnswers } from './sandbox';
import { cancelConfirmation, confirmAction } from './confirmation';
import { eventually } from './eventually';
import { limit } from './limits';

// The panel of this (sandboxed) host, not a neighbour of another panel's.
process.env.YOLVANEX_PANEL_NEIGHBOUR = 'NATIVE';

const SYSTEMCTL = '/usr/bin/systemctl';
const PLAIN = { username: 'ann', password: 'twelve chars' };

describe.skipIf(!inSandbox)('the administration pages', () => {
  let browser: Browser;
  let daemon: Daemon;
  let admin: ApiSession;
  const contexts: BrowserContext[] = [];

  beforeAll(async () => {
    setAnswers({});
    [browser, daemon] = await Promise.all([launchChromium(), startDaemon()]);
    admin = await apiSession(daemon, daemon.credentials());
  });
  afterAll(async () => {
    // The daemon stops also when the browser is gone and cannot close.
    try {
      await Promise.all(contexts.map((c) => c.close()));
      await browser?.close();
    } finally {
      await daemon?.stop();
    }
  });

  async function newPage(): Promise<Page> {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    contexts.push(context);
    return context.newPage();
  }
  async function startUpCycleEnded(): Promise<boolean> {
    const { data } = await admin.call('GET', '/dashboard');
    return ((data as { watchdog?: { events?: unknown[] } } | null)?.watchdog?.events?.length ?? 0) > 0;
  }
  function requestsTo(page: Page, path: string): Request[] {
    const seen: Request[] = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === path) seen.push(r);
    });
    return seen;
  }

  it('shows the counts and the watchdog, and a forced run reaches a second dashboard over the hub', async () => {
    // The start-up cycle may still run on a busy machine. Should it end after
    // the page's first answer but before the page's hub connection opens, its
    // summary would reach the page only with the next cycle, a minute later.
    for (let tries = 0; !(await startUpCycleEnded()); tries++) {
      if (tries === 120) throw new Error("the watchdog's start-up cycle did not end within 30 s");
      await new Promise((r) => setTimeout(r, 250));
    }
    const page = await newPage();
    await signIn(page, daemon);
    await eventually(() => page.locator('[data-count="users"] .count').textContent()).toBe('1');
    const watchdog = page.getByRole('region', { name: 'Watchdog' });
    await eventually(() => watchdog.getByTestId('tick-interval').textContent()).toBe('1m0s');
    // The start-up cycle's events.
    await watchdog.getByRole('table', { name: 'Watchdog events' }).waitFor();
    await eventually(() => watchdog.getByRole('button', { name: 'Run checks now' }).count()).toBe(0);
    await screenshot(page, 'dashboard');

    // lsws is down once and comes back after its restart.
    setAnswers({
      [SYSTEMCTL]: [
        { args: ['show', '--property=LoadState', '--value', 'lsws.service'], stdout: 'loaded\n' },
        { args: ['is-active', 'lsws'], stdout: 'inactive\n', exit: 3, times: 1 },
        { args: ['is-active', 'lsws'], stdout: 'active\n' },
      ],
    });
    const settings = await newPage();
    await signIn(settings, daemon);
    await settings.goto(`${daemon.origin}/settings`);
    const run = settings.getByRole('button', { name: 'Run checks now' });
    await run.click();
    await settings.getByRole('button', { name: 'Running checks…' }).waitFor();
    await run.waitFor({ timeout: 60_000 });
    // The minute's own cycle may have met the failure first, so the newest
    // lsws event may be an "ok": what counts is that one saw it fail.
    const lswsFailureShown = (events: Locator, on: Page) =>
      events
        .filter({ hasText: 'service.lsws' })
        .filter({ has: on.locator('.badge', { hasText: /^(healed|critical)$/ }) })
        .first()
        .waitFor({ timeout: limit(30_000) });
    await lswsFailureShown(settings.locator('#watchdog [data-event]'), settings);
    await lswsFailureShown(watchdog.locator('[data-event]'), page);
  }, limit(180_000));

  it('refreshes the live figures every 5 s while the page is visible, and not while it is hidden', async () => {
    const page = await newPage();
    await signIn(page, daemon);
    const asked: number[] = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/dashboard/realtime-stats') asked.push(Date.now());
    });
    while (asked.length < 3) await page.waitForRequest((r) => new URL(r.url()).pathname === '/api/dashboard/realtime-stats', { timeout: 12_000 });
    // Every 5 s: each next request about 5 s after the one before, however
    // long a loaded machine took to answer it. The times are when this
    // process heard of each request, which a loaded machine once delayed
    // by 0.9 s: far from the next faster cadence all the same.
    for (let i = 1; i < asked.length; i++) {
      expect(asked[i] - asked[i - 1]).toBeGreaterThan(3500);
      expect(asked[i] - asked[i - 1]).toBeLessThan(10_000);
    }
    await page.locator('[data-figure="cpu"]').waitFor();

    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const hidden = asked.length;
    await page.waitForTimeout(6000);
    expect(asked.length).toBe(hidden);
  });

  it('lists a configured service missing from the host, and asks again only on Refresh', async () => {
    expect((await admin.call('PUT', '/system/settings/installed_components', { value: '["redis"]' })).status).toBe(200);
    const page = await newPage();
    await signIn(page, daemon);
    const asked = requestsTo(page, '/api/dashboard/server-status');
    await page.goto(`${daemon.origin}/services`);
    const redis = page.locator('[data-service="redis"]');
    await redis.waitFor();
    await eventually(() => redis.locator('.badge').textContent()).toBe('not installed');
    await eventually(() => redis.locator('.badge').getAttribute('title')).toBe('not_installed');
    await eventually(() => page.getByRole('status', { name: 'Missing services' }).locator('.missing').textContent()).toBe('redis');
    await screenshot(page, 'services');
    expect(asked).toHaveLength(1);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByRole('button', { name: 'Refresh' }).and(page.locator(':enabled')).waitFor();
    await page.waitForTimeout(500);
    expect(asked).toHaveLength(2);
  });

  it('creates, lists and edits accounts and shows the refusals as sent', async () => {
    const page = await newPage();
    await signIn(page, daemon);
    await page.goto(`${daemon.origin}/users`);
    const form = page.getByRole('region', { name: 'New account' });
    await form.getByLabel('User name').fill('ann');
    await form.getByLabel('E-mail').fill('ann@example.com');
    await form.getByLabel('Password').fill('8 chars!');
    await form.getByRole('button', { name: 'Create account' }).click();
    await form.getByRole('alert').filter({ hasText: 'panel username and a password of at least 12 characters are required' }).waitFor();

    await form.getByLabel('Password').fill(PLAIN.password);
    await form.getByRole('button', { name: 'Create account' }).click();
    const ann = page.locator('[data-user="ann"]');
    await ann.waitFor({ timeout: 60_000 });

    await page.getByRole('button', { name: 'Edit ann' }).click();
    const edit = page.getByRole('form', { name: 'Edit ann' });
    await edit.getByLabel('Role').selectOption('reseller');
    await edit.getByRole('button', { name: 'Save' }).click();
    await ann.locator('td').nth(3).filter({ hasText: 'reseller' }).waitFor();
    await screenshot(page, 'users');

    const name = daemon.credentials().username;
    await page.getByRole('button', { name: `Edit ${name}` }).click();
    const own = page.getByRole('form', { name: `Edit ${name}` });
    const role = own.getByLabel('Role');
    await eventually(() => role.isDisabled()).toBe(true);
    await eventually(() => own.getByLabel('User name').isDisabled()).toBe(true);
    // A control enabled from the browser's console still meets the daemon's rule.
    await role.evaluate((select) => select.removeAttribute('disabled'));
    await role.selectOption('user');
    await own.getByRole('button', { name: 'Save' }).click();
    await own.getByRole('alert').filter({ hasText: 'the default administrator identity is protected' }).waitFor();

    await own.getByRole('button', { name: 'Cancel' }).click();
    // The default administrator cannot be deleted: its row offers no Delete.
    await page.getByRole('button', { name: 'Delete ann' }).waitFor();
    await eventually(() => page.getByRole('button', { name: `Delete ${name}` }).count()).toBe(0);
    // Back to a plain user for the last case.
    expect((await admin.call('PUT', `/system/users/${await userId('ann')}`, { role: 'user' })).status).toBe(200);
  });

  it('deletes an account with its Linux user once confirmed, keeping it when cancelled', async () => {
    const made = await admin.call('POST', '/system/users', { username: 'dan', password: PLAIN.password });
    expect(made.status, made.error).toBe(200);
    const owner = (made.data as { owner_username: string }).owner_username;
    const linuxUser = () => readFileSync('/etc/passwd', 'utf8').split('\n').some((line) => line.startsWith(`${owner}:`));
    expect(linuxUser()).toBe(true);

    const page = await newPage();
    await signIn(page, daemon);
    await page.goto(`${daemon.origin}/users`);
    const dan = page.locator('[data-user="dan"]');
    await page.getByRole('button', { name: 'Delete dan' }).click();
    await cancelConfirmation(page, 'Delete the account dan?');
    await eventually(() => dan.count()).toBe(1);
    expect(linuxUser()).toBe(true);

    await page.getByRole('button', { name: 'Delete dan' }).click();
    await confirmAction(page, 'Delete the account dan?', 'Delete account', 'dan');
    await page.getByRole('status').filter({ hasText: `Deleted dan; the home directory /home/${owner} was kept.` }).waitFor({ timeout: 60_000 });
    await eventually(() => dan.count()).toBe(0);
    expect(linuxUser()).toBe(false);
    expect((await admin.call('GET', '/system/users')).data).not.toMatchObject({ items: expect.arrayContaining([expect.objectContaining({ username: 'dan' })]) });
  });

  async function userId(username: string): Promise<number> {
    const { data } = await admin.call('GET', '/system/users');
    return (data as { items: { id: number; username: string }[] }).items.find((u) => u.username === username)!.id;
  }

  it('edits a setting and the server role, and pages through the audit log newest first', async () => {
    const page = await newPage();
    await signIn(page, daemon);
    await page.goto(`${daemon.origin}/settings`);
    const panelName = page.locator('[data-setting="panel_name"]');
    await panelName.getByRole('button', { name: 'Edit panel_name' }).click();
    await panelName.getByLabel('Value of panel_name').fill('Spark Panel');
    await panelName.getByRole('button', { name: 'Save' }).click();
    await panelName.locator('.setting-value', { hasText: 'Spark Panel' }).waitFor();

    await page.getByLabel('Role of this server').selectOption('db_server');
    await page.getByRole('button', { name: 'Save role' }).click();
    await page.getByText('Server role saved.').waitFor();

    await page.reload();
    await page.locator('[data-setting="panel_name"] .setting-value', { hasText: 'Spark Panel' }).waitFor();
    await eventually(() => page.locator('[data-setting="server_role"] .setting-value').textContent()).toBe('db_server');
    const audit = page.getByRole('table', { name: 'Audit log entries' });
    // The log arrives after the settings: the newest entry first, the earlier change below it.
    const entityIds = audit.locator('tbody tr td:nth-child(5)');
    await eventually(() => entityIds.first().textContent()).toBe('server_role=db_server');
    expect((await entityIds.allTextContents()).indexOf('panel_name')).toBeGreaterThan(0);

    // More than a page of entries: the older ones are a page further.
    for (let i = 0; i < 20; i++) {
      expect((await admin.call('PUT', '/system/settings/paging_probe', { value: String(i) })).status).toBe(200);
    }
    await page.reload();
    await audit.locator('tbody tr').first().waitFor();
    await eventually(() => audit.locator('tbody tr').count()).toBe(20);
    const older = page.waitForRequest((r) => new URL(r.url()).searchParams.get('offset') === '20');
    await page.getByRole('button', { name: 'Older' }).click();
    await older;
    await audit.locator('tbody tr td:nth-child(5)', { hasText: 'server_role=db_server' }).waitFor();
  });

  it('shows a plain user its own dashboard without the watchdog, and the administrators-only state', async () => {
    const page = await newPage();
    await signIn(page, daemon, PLAIN);
    // Its own figures: one user, itself; the watchdog's findings are the
    // administrators' (neither the answer nor the hub carries them).
    await eventually(() => page.locator('[data-count="users"] .count').textContent()).toBe('1');
    await page.getByRole('region', { name: 'Recent activity' }).waitFor();
    await eventually(() => page.getByRole('region', { name: 'Watchdog' }).count()).toBe(0);
    await eventually(() => page.getByRole('button', { name: 'Run checks now' }).count()).toBe(0);
    for (const path of ['/users', '/settings']) {
      await page.goto(`${daemon.origin}${path}`);
      await page.getByRole('heading', { name: 'Administrators only' }).waitFor();
    }
    await eventually(() => page.locator('#watchdog').count()).toBe(0);
  });
});
