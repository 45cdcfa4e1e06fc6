// The first-run installer and the features page against the daemon on a
// host of its own, inside the host-path sandbox: apt, dpkg, systemd and redis
// are the sandbox's recording fakes, scripted per case. One store for the
// file: the cases follow one host from its first setup on.
import type { Browser, BrowserContext, Page, Request } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiSession, type ApiSession } from './api';
import { launchChromium, screenshot, signIn, submitSignIn } from './browser';
import { httpsCall, startDaemon, type Daemon } from './daemon';
import { inSandbox, setAnswers, type FakeAnswer, type Script } from './sandbox';
import { cancelConfirmation, confirmAction } from './confirmation';
import { eventually } from './eventually';

// The panel of this (sandboxed) host, not a neighbour of another panel's.
process.env.YOLVANEX_PANEL_NEIGHBOUR = 'NATIVE';

const APT_UPDATE = ['-o', 'DPkg::Lock::Timeout=120', 'update'];
const LOCK_ERROR = 'E: Could not get lock /var/lib/dpkg/lock-frontend';

// A Debian host whose apt offers every package (the LiteSpeed repository is
// out of reach), with a system PHP package that the preflight warns about,
// redis not installed yet and answering once started.
function host({ aptGet = [], systemctl = [] }: { aptGet?: FakeAnswer[]; systemctl?: FakeAnswer[] } = {}): Script {
  return {
    '/usr/bin/apt-get': aptGet,
    '/usr/bin/apt-cache': [{ stdout: 'pkg:\n  Installed: (none)\n  Candidate: 5:7.0.15-1\n' }],
    '/usr/bin/dpkg-query': [
      { args: ['-f', '${Package}\\n', '-W', 'php[0-9]*'], stdout: 'php8.2-cli\n' },
      { stderr: 'dpkg-query: no packages found matching redis-server\n', exit: 1 },
    ],
    '/usr/bin/redis-cli': [{ stdout: 'PONG\n' }],
    '/usr/bin/systemctl': systemctl,
  };
}

// The service manager's one query of the status probe: redis is running.
const REDIS_RUNNING: FakeAnswer = {
  args: ['show', '--no-pager'],
  stdout: 'Id=redis-server.service\nNames=redis-server.service redis.service\nLoadState=loaded\nActiveState=active\nSubState=running\n',
};

interface Options {
  groups: { id: string; title: string; components?: { id: string; name: string; tier: string; coming_soon_reason?: string }[] }[];
  preflight: { warnings: string[] | null };
}

describe.skipIf(!inSandbox)('the installer and the features page', () => {
  let browser: Browser;
  let daemon: Daemon;
  let admin: ApiSession;
  let options: Options;
  const contexts: BrowserContext[] = [];

  beforeAll(async () => {
    setAnswers(host());
    [browser, daemon] = await Promise.all([launchChromium(), startDaemon()]);
    admin = await apiSession(daemon, daemon.credentials());
    options = JSON.parse((await httpsCall(`${daemon.origin}/api/installer/options`)).body).data;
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
  const component = (id: string) => options.groups.flatMap((g) => g.components ?? []).find((c) => c.id === id)!;
  const jobHeading = (page: Page) => page.getByRole('heading', { level: 2, name: /^Installation #\d+$/ });
  const jobState = (page: Page) => page.locator('.job-head .badge');
  async function jobId(page: Page): Promise<string> {
    return ((await jobHeading(page).textContent()) ?? '').replace('Installation #', '');
  }
  async function chooseOnly(page: Page, id: string) {
    // The catalogue arrives with its defaults chosen: only once it is shown
    // are the checked boxes all there is to clear.
    await page.locator(`#component-${id}`).waitFor();
    const checked = page.locator('.catalogue-item input:checked');
    while ((await checked.count()) > 0) await checked.first().uncheck();
    await page.locator(`#component-${id}`).check();
  }

  let page: Page;

  it('shows the catalogue and the preflight to a visitor, and sends Install through the sign-in and back', async () => {
    page = await newPage();
    await page.goto(`${daemon.origin}/installer`);
    await page.getByRole('heading', { name: 'Components' }).waitFor();
    for (const group of options.groups) await page.getByRole('group', { name: group.title }).waitFor();

    const ols = component('openlitespeed');
    expect(ols.tier).toBe('coming_soon');
    await eventually(() => page.locator('#component-openlitespeed').isDisabled()).toBe(true);
    await eventually(() => page.locator('#component-openlitespeed-note').textContent()).toBe(ols.coming_soon_reason);
    await eventually(() => page.locator('#component-redis').isDisabled()).toBe(false);

    const warnings = options.preflight.warnings ?? [];
    expect(warnings.some((w) => w.startsWith('detected system PHP package (dpkg): php8.2-cli — may conflict'))).toBe(true);
    await eventually(() => page.getByRole('list', { name: 'Preflight warnings' }).getByRole('listitem').allTextContents()).toEqual(warnings);
    await screenshot(page, 'installer-catalogue');

    await page.getByRole('button', { name: 'Install' }).click();
    await page.waitForURL(`${daemon.origin}/login?next=%2Finstaller`);
    await submitSignIn(page, daemon.credentials());
    await page.waitForURL(`${daemon.origin}/installer`);
    await page.getByRole('heading', { name: 'Components' }).waitFor();
  });

  it('shows a job failing on the package lock with its advice, stops asking, and follows the retry to completion', async () => {
    setAnswers(host({ aptGet: [{ args: APT_UPDATE, stderr: `${LOCK_ERROR}. It is held by process 4242\n`, exit: 100, times: 1 }] }));
    const statusAsked: number[] = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/api/installer/status/')) statusAsked.push(Date.now());
    });
    await chooseOnly(page, 'redis');
    await page.getByRole('button', { name: 'Install' }).click();
    await jobHeading(page).waitFor();
    const first = await jobId(page);

    const redis = page.locator('[data-component="redis"]');
    await redis.locator('.badge', { hasText: 'failed' }).waitFor({ timeout: 60_000 });
    await jobState(page).filter({ hasText: 'failed' }).waitFor();
    const advice = redis.getByRole('group', { name: 'Recovery advice' });
    await eventually(() => advice.locator('.recovery-summary').textContent()).toBe('Another package operation may be holding the package manager lock.');
    await eventually(() => advice.getByRole('listitem').allTextContents()).toEqual([
      'Wait for the other package operation to finish; do not delete lock files or interrupt it.',
      'Then use Retry Failed / Unfinished.',
    ]);
    await eventually(() => advice.getByLabel('Diagnostic commands').count()).toBe(0);
    await eventually(() => redis.locator('.component-error').textContent()).toContain(LOCK_ERROR);
    await page.getByRole('log').getByText('[scheduler] daemon pid=', { exact: false }).waitFor();

    // An ended job is asked about no more.
    const asked = statusAsked.length;
    await page.waitForTimeout(5000);
    expect(statusAsked.length).toBe(asked);
    await screenshot(page, 'installer-failed-job');

    setAnswers(host());
    await eventually(() => page.getByRole('radio', { name: /Failed and unfinished/ }).isChecked()).toBe(true);
    await page.getByRole('button', { name: 'Retry', exact: true }).click();
    await page.getByRole('heading', { level: 2, name: `Installation #${Number(first) + 1}` }).waitFor();
    await jobState(page).filter({ hasText: 'completed' }).waitFor({ timeout: 60_000 });
    await page.getByRole('link', { name: 'Go to the dashboard' }).waitFor();
  });

  it('lists the features with their state and refusals, runs a removal as a job, and keeps plain users out', async () => {
    setAnswers(host({ systemctl: [REDIS_RUNNING] }));
    await page.goto(`${daemon.origin}/features`);
    const redis = page.locator('[data-feature="redis"]');
    await redis.waitFor();
    await eventually(() => redis.locator('td').nth(2).textContent()).toBe('Yes');
    await eventually(() => redis.locator('.badge').textContent()).toBe('active');

    await page.locator('#feature-firewall').check();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await confirmAction(page, 'Remove the selected feature?', 'Remove features');
    await page
      .getByRole('alert')
      .filter({ hasText: `${component('firewall').name}: Core hosting and firewall features are protected. Use Repair to restore them.` })
      .waitFor();
    await page.locator('#feature-firewall').uncheck();

    await page.locator('#feature-redis').check();
    // A removal is asked first; cancelled, nothing is sent.
    const sent: string[] = [];
    const watch = (r: Request) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/installer/features') sent.push(r.url());
    };
    page.on('request', watch);
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await cancelConfirmation(page, 'Remove the selected feature?');
    await eventually(() => page.locator('#feature-redis').isChecked()).toBe(true);
    expect(sent).toEqual([]);
    page.off('request', watch);
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await confirmAction(page, 'Remove the selected feature?', 'Remove features');
    await jobHeading(page).waitFor();
    await page.locator('[data-component="remove_redis"]').waitFor();
    await screenshot(page, 'features');
    await jobState(page).filter({ hasText: /completed|failed/ }).waitFor({ timeout: 60_000 });

    const created = await admin.call('POST', '/system/users', { username: 'pat', email: 'pat@example.com', password: 'a long password 1' });
    expect(created.status, created.error).toBe(200);
    const plain = await newPage();
    await signIn(plain, daemon, { username: 'pat', password: 'a long password 1' });
    await plain.goto(`${daemon.origin}/features`);
    await plain.getByRole('heading', { name: 'Administrators only' }).waitFor();
    await eventually(() => plain.locator('[data-feature]').count()).toBe(0);
  });

  it('shows the setup form after a reset, one job to every tab, the refusal of a second Install, and Force Stop', async () => {
    const latest = JSON.parse((await httpsCall(`${daemon.origin}/api/installer/latest`)).body).data;
    for (const [key, value] of [
      ['install_reset_pending', '1'],
      ['install_reset_before_job', String(latest.job_id)],
    ]) {
      expect((await admin.call('PUT', `/system/settings/${key}`, { value })).status).toBe(200);
    }
    const other = await newPage();
    await signIn(other, daemon);
    await other.goto(`${daemon.origin}/installer`);
    await other.getByRole('heading', { name: 'Components' }).waitFor();

    // The package update hangs until the job is stopped.
    setAnswers(host({ aptGet: [{ args: APT_UPDATE, effects: [{ run: ['sleep', '613'] }] }] }));
    await page.goto(`${daemon.origin}/installer`);
    await chooseOnly(page, 'redis');
    await page.getByRole('button', { name: 'Install' }).click();
    await jobState(page).filter({ hasText: 'running' }).waitFor();
    const running = await jobId(page);
    await page.close();

    const visitor = await newPage();
    await visitor.goto(`${daemon.origin}/installer`);
    await visitor.getByRole('heading', { level: 2, name: `Installation #${running}` }).waitFor();
    await jobState(visitor).filter({ hasText: 'running' }).waitFor();
    await eventually(() => visitor.getByRole('button', { name: 'Force Stop' }).count()).toBe(0);

    await other.getByRole('button', { name: 'Install' }).click();
    await other.getByRole('alert').filter({ hasText: 'an installer job is already running' }).waitFor();

    await other.reload();
    await other.getByRole('button', { name: 'Force Stop' }).click();
    const asked = Date.now();
    await other.getByRole('button', { name: 'Confirm force stop' }).click();
    await jobState(other).filter({ hasText: 'failed' }).waitFor({ timeout: 12_000 });
    await other.getByRole('alert').filter({ hasText: 'installer cancelled (force stop or watchdog timeout)' }).waitFor({ timeout: 2000 });
    expect(Date.now() - asked).toBeLessThan(12_000);
  });
});
