import { readFileSync } from 'node:fs';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, screenshot, signIn } from './browser';
import { editorText, readyEditor, typeInto } from './editor';
import { inOwnNetwork } from './host';
import { createSite, newUser, withHostedPanel } from './hosted';
import { eventually } from './eventually';

// Websites and their sections against the daemon on a host of its own: real
// account tools, site trees and PowerDNS; recording fakes of the service
// manager, the web server's test and certbot. They need the built daemon and
// host, so they run where ctest asks for the browser tests.
describe.skipIf(process.env.YOLVANEX_BROWSER_TESTS !== '1')('websites in a browser', () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it('creates a website that the list and both addresses of its overview show', async () => {
    await withHostedPanel(browser, async ({ daemon, page }) => {
      await createSite(page, daemon.origin, 'example.com');
      const notice = page.getByRole('status').filter({ hasText: 'Website example.com created.' });
      await eventually(() => notice.textContent()).toContain(
        'DNS (created): Local DNS defaults saved. Public DNS requires delegation to the configured authoritative nameservers.',
      );
      const row = page.getByRole('row', { name: /example\.com/ });
      await eventually(() => row.getByText('active', { exact: true }).count()).toBe(1);
      await screenshot(page, 'websites-list');

      for (const address of ['/websites/example.com/overview', '/websites/1/overview']) {
        await page.goto(`${daemon.origin}${address}`);
        await page.getByRole('heading', { level: 1, name: 'example.com' }).waitFor();
        await eventually(() => page.getByText('/srv/yolvanex/sites/', { exact: false }).first().textContent(), address).toMatch(
          /public_html$/,
        );
      }
      // The fake service manager reports no figure of the unit: each is "not reported".
      await page.getByText(/^[\d.]+ (B|KiB|MiB) in \d+ files/).waitFor();
      const usage = page.locator('dl').filter({ hasText: 'CPU time' });
      await eventually(() => usage.getByText('not reported', { exact: true }).count()).toBe(6);
      await screenshot(page, 'website-overview');
    });
  });

  it('ends a creation that waits 40 s on the host with the site listed, not with a time-out', async () => {
    await withHostedPanel(browser, async ({ daemon, page }) => {
      daemon.answerFirst('/usr/bin/systemctl', {
        args: ['enable', '--now', 'yolvanex-site-1.service'],
        effects: [{ run: ['sleep', '40'] }, { listen: '/run/yolvanex-site-1/php.sock' }],
      });
      await page.goto(`${daemon.origin}/websites`);
      await page.getByLabel('Domain').fill('slow.example.com');
      await page.getByRole('button', { name: 'Create website' }).click();
      await page.getByText('Creating slow.example.com…').waitFor();
      await page.getByRole('status').filter({ hasText: 'Website slow.example.com created.' }).waitFor({ timeout: 150_000 });
      await eventually(() => page.getByText('Request timed out').count()).toBe(0);
      await eventually(() => page.getByRole('row', { name: /slow\.example\.com/ }).getByText('active', { exact: true }).count()).toBe(1);
    });
  }, 240_000);

  it('adds, answers and guards the records of a website zone', async () => {
    await withHostedPanel(browser, async ({ daemon, page, context }) => {
      await createSite(page, daemon.origin, 'example.com');
      await page.goto(`${daemon.origin}/websites/example.com/dns`);
      const add = page.getByRole('form', { name: 'Add record' });
      await add.getByLabel('Name', { exact: true }).fill('shop');
      await add.getByLabel('Value', { exact: true }).fill('203.0.113.20');
      await add.getByRole('button', { name: 'Add record' }).click();
      await page.getByRole('row', { name: /shop\.example\.com/ }).getByText('203.0.113.20').waitFor();
      expect(daemon.dig('shop.example.com')).toBe('203.0.113.20');
      await screenshot(page, 'website-dns');

      // A second browser changes the zone; the first one's serial is then stale.
      const other = await context.newPage();
      await other.goto(`${daemon.origin}/websites/1/dns`);
      const otherAdd = other.getByRole('form', { name: 'Add record' });
      await otherAdd.getByLabel('Name', { exact: true }).fill('blog');
      await otherAdd.getByLabel('Value', { exact: true }).fill('203.0.113.21');
      await otherAdd.getByRole('button', { name: 'Add record' }).click();
      await other.getByRole('row', { name: /blog\.example\.com/ }).waitFor();

      await add.getByLabel('Name', { exact: true }).fill('api');
      await add.getByLabel('Value', { exact: true }).fill('203.0.113.22');
      await add.getByRole('button', { name: 'Add record' }).click();
      const refusal = page.getByRole('alert').filter({ hasText: 'DNS records changed; refresh before retrying' });
      await refusal.waitFor();
      await eventually(() => page.getByRole('row', { name: /api\.example\.com/ }).count()).toBe(0);
      await refusal.getByRole('button', { name: 'Reload' }).click();
      await page.getByRole('row', { name: /blog\.example\.com/ }).waitFor();
      await eventually(() => page.getByRole('alert').count()).toBe(0);
    });
  });

  it('checks, applies and refuses rewrite rules in the editor loaded from the panel itself', async () => {
    await withHostedPanel(browser, async ({ daemon, page }) => {
      await createSite(page, daemon.origin, 'example.com');
      const elsewhere: string[] = [];
      page.on('request', (r) => {
        if (new URL(r.url()).origin !== daemon.origin) elsewhere.push(r.url());
      });
      await page.goto(`${daemon.origin}/websites/1/rewrite`);
      const editor = await readyEditor(page, 0);
      expect(elsewhere).toEqual([]);

      await typeInto(page, editor, 'RewriteEngine On');
      await page.getByRole('button', { name: 'Check' }).click();
      await page
        .getByRole('status')
        .filter({ hasText: /^V\d+ text check passed and was retained\. Save & Apply performs the host check and records its outcome\.$/ })
        .waitFor();

      await page.getByRole('button', { name: 'Save & Apply' }).click();
      const versions = page.getByRole('table', { name: 'Versions' });
      await versions.getByRole('cell', { name: 'save', exact: true }).waitFor();
      const root = daemon.query('web', 'SELECT document_root FROM domains WHERE id = 1');
      expect(readFileSync(daemon.hostPath(`${root}/.htaccess`), 'utf8')).toBe('RewriteEngine On');
      await screenshot(page, 'website-rewrite');

      await typeInto(page, editor, 'Options +Indexes');
      await page.getByRole('button', { name: 'Save & Apply' }).click();
      await page
        .getByRole('alert')
        .filter({ hasText: /^V\d+: line 1: .* \(failed candidate retained\)$/ })
        .waitFor();
      expect(readFileSync(daemon.hostPath(`${root}/.htaccess`), 'utf8')).toBe('RewriteEngine On');
      expect(elsewhere).toEqual([]);
    });
  });

  it('shows the generated virtual host, switches maintenance and refuses a proxy to the panel port', async () => {
    await withHostedPanel(browser, async ({ daemon, page }) => {
      await createSite(page, daemon.origin, 'example.com');
      await page.goto(`${daemon.origin}/websites/1/vhost`);
      const generated = await readyEditor(page, 1);
      // Monaco draws the lines in view: the file's beginning.
      const text = await editorText(generated);
      expect(text).toContain('example.com');
      expect(readFileSync(daemon.hostPath('/usr/local/lsws/conf/yolvanex-managed/example.com.conf'), 'utf8').startsWith(text)).toBe(true);
      await generated.click();
      await page.keyboard.type('changed');
      await eventually(() => editorText(generated)).toBe(text);

      await page.goto(`${daemon.origin}/websites/1/settings`);
      await page.getByRole('button', { name: 'Turn maintenance on' }).click();
      await page.getByText('Maintenance is on (revision 1)').waitFor();

      const proxy = page.getByRole('form', { name: 'Reverse proxy' });
      await proxy.getByLabel('Forward requests').check();
      await proxy.getByLabel('Upstream').fill('http://127.0.0.1:8090');
      await proxy.getByRole('button', { name: 'Save' }).click();
      const refusal = await page
        .getByRole('alert')
        .filter({ hasText: 'use a loopback IP and port 1024–65535, excluding the panel port 8090' })
        .textContent();
      expect(refusal).toMatch(/^V\d+: .*use a loopback IP and port 1024–65535, excluding the panel port 8090.*\(candidate retained\)$/);
    });
  });

  // The challenge is served on port 80, which only the browser test's own network namespace has free.
  it.skipIf(!inOwnNetwork())('follows a certificate dry run to its end on the website and the SSL page', async () => {
    await withHostedPanel(
      browser,
      async ({ daemon, page }) => {
        await createSite(page, daemon.origin, 'example.com');
        await page.goto(`${daemon.origin}/websites/1/ssl`);
        await page.getByLabel("I accept the Let's Encrypt Subscriber Agreement").check();
        await page.getByRole('button', { name: 'Start dry run' }).click();
        await page.getByRole('heading', { name: /^Dry run #1/ }).getByText('completed', { exact: true }).waitFor({ timeout: 120_000 });
        const stored = daemon
          .query('web', "SELECT group_concat('[' || level || '] ' || message, char(10)) FROM (SELECT * FROM ssl_job_logs ORDER BY id)")
          .split('\n');
        const lines = page.getByRole('log', { name: 'Certificate job log' }).getByRole('listitem');
        await eventually(() => lines.allTextContents()).toEqual(stored);
        const shown = await lines.allTextContents();
        expect(shown.at(-1)).toBe('[ok] Certificate operation completed successfully.');
        await screenshot(page, 'website-ssl');

        await page.goto(`${daemon.origin}/ssl`);
        const row = page.getByRole('row', { name: /example\.com/ });
        await row.getByText('dry run completed').waitFor();
        await eventually(() => row.getByRole('link', { name: 'example.com' }).getAttribute('href')).toBe('/websites/1/ssl');
      },
      { webSite: 'example.com' },
    );
  }, 240_000);

  it('keeps administrator tools and other accounts\' websites from a plain user', async () => {
    await withHostedPanel(browser, async ({ daemon, page, context }) => {
      await createSite(page, daemon.origin, 'example.com');
      const ann = await newUser(daemon, 'ann');
      const annContext = await browser.newContext({ ignoreHTTPSErrors: true });
      try {
        const annPage = await annContext.newPage();
        await signIn(annPage, daemon, ann);
        await createSite(annPage, daemon.origin, 'ann.example.net');
        const id = daemon.query('web', "SELECT id FROM domains WHERE domain = 'ann.example.net'");

        await annPage.goto(`${daemon.origin}/websites/${id}/overview`);
        await annPage.getByRole('button', { name: 'Suspend' }).click();
        await annPage.getByText('suspended', { exact: true }).waitFor();
        await eventually(() => annPage.getByRole('button', { name: 'Activate' }).count()).toBe(0);

        for (const section of ['rewrite', 'vhost']) {
          await annPage.goto(`${daemon.origin}/websites/${id}/${section}`);
          await annPage.getByRole('heading', { name: 'Administrators only' }).waitFor();
        }
        await annPage.goto(`${daemon.origin}/dns`);
        await annPage.getByRole('heading', { name: 'Administrators only' }).waitFor();

        await annPage.goto(`${daemon.origin}/websites/1`);
        await eventually(() => annPage.getByRole('alert').textContent()).toBe('website not found');

        // The administrator may lift the suspension.
        await page.goto(`${daemon.origin}/websites/${id}/overview`);
        await page.getByRole('button', { name: 'Activate' }).waitFor();
      } finally {
        await annContext.close();
      }
      void context;
    });
  });

  it('keeps administrator zones with their defaults and records', async () => {
    await withHostedPanel(browser, async ({ daemon, page }) => {
      await page.goto(`${daemon.origin}/dns`);
      await page.getByLabel('Zone domain').fill('example.org');
      await page.getByRole('button', { name: 'Create zone' }).click();
      const zone = page.getByRole('table', { name: 'Zones' }).getByRole('row', { name: /example\.org/ });
      await zone.waitFor();
      const [nameservers, soa] = await zone.getByRole('cell').evaluateAll((cells) => cells.slice(1, 3).map((c) => c.textContent));
      expect(nameservers).toMatch(/^[a-z0-9.-]+, [a-z0-9.-]+$/);
      expect(soa).toBe(`${nameservers!.split(', ')[0]}. admin.example.org. 1 3600 1800 604800 86400`);

      const records = page.getByRole('table', { name: 'Records' });
      const add = page.getByRole('form', { name: 'Add record' });
      await add.getByLabel('Name', { exact: true }).fill('www');
      await add.getByLabel('Value', { exact: true }).fill('203.0.113.5');
      await add.getByRole('button', { name: 'Add record' }).click();
      await records.getByRole('row', { name: /203\.0\.113\.5/ }).waitFor();

      await page.getByRole('button', { name: 'Edit A www' }).click();
      const edit = page.getByRole('form', { name: 'Edit record www A' });
      await edit.getByLabel('Value', { exact: true }).fill('203.0.113.6');
      await edit.getByRole('button', { name: 'Save record' }).click();
      await records.getByRole('row', { name: /203\.0\.113\.6/ }).waitFor();

      await page.getByRole('button', { name: 'Delete A www' }).click();
      await records.getByRole('row', { name: /203\.0\.113\.6/ }).waitFor({ state: 'detached' });
      expect(daemon.query('dns', 'SELECT count(*) FROM dns_records')).toBe('0');
    });
  });
});
