import { existsSync, readFileSync } from 'node:fs';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, screenshot, signIn } from './browser';
import { editorText, readyEditor, typeInto } from './editor';
import { inOwnNetwork, startHostedDaemon } from './host';
import { createSite, newUser, withHostedPanel, withSignedInPage } from './hosted';
import { cancelConfirmation, confirmAction, confirmation } from './confirmation';
import { eventually } from './eventually';
import { limit } from './limits';

// Websites and their sections against the daemon on a host of its own: real
// account tools, site trees and PowerDNS; recording fakes of the service
// manager, the web server's test and certbot. They need the built daemon and
// host, so they run where ctest asks for the browser tests.
// Every case starts a hosted panel, whose host alone may take up to 180 s to
// be ready on a loaded machine: no case has a shorter limit than 240 s.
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
  }, limit(240_000));

  it('sets the DNS defaults on the settings page, after which a new website gets its zone', async () => {
    const daemon = await startHostedDaemon();
    try {
      await withSignedInPage(browser, daemon, daemon.credentials(), async ({ page }) => {
        // Without them a website's DNS waits, and the websites page says where to set them.
        await page.goto(`${daemon.origin}/websites`);
        const hint = page.getByRole('note', { name: 'DNS defaults missing' });
        await hint.getByRole('link', { name: 'System Settings → DNS defaults' }).waitFor();
        await createSite(page, daemon.origin, 'first.example.com');
        await page.getByRole('status').filter({ hasText: 'DNS (pending)' }).waitFor();

        await hint.getByRole('link').click();
        const form = page.getByRole('form', { name: 'DNS defaults' });
        await form.getByLabel('Nameservers').fill('ns1.example.net ns1.example.net.');
        await form.getByLabel('Public IPv4 address').fill('203.0.113.300');
        await form.getByRole('button', { name: 'Save DNS defaults' }).click();
        await form.getByText('invalid or duplicate nameserver hostname').waitFor();
        await form.getByText('invalid A address').waitFor();
        expect(daemon.query('system', "SELECT count(*) FROM settings WHERE key LIKE 'dns_%'")).toBe('0');

        await form.getByLabel('Nameservers').fill('NS1.example.net,\tns2.example.net');
        await form.getByLabel('Public IPv4 address').fill('203.0.113.10');
        await form.getByRole('button', { name: 'Save DNS defaults' }).click();
        await form.getByText('DNS defaults saved.').waitFor();
        expect(daemon.query('system', "SELECT value FROM settings WHERE key = 'dns_nameservers'")).toBe('NS1.example.net, ns2.example.net');
        expect(daemon.query('system', "SELECT value FROM settings WHERE key = 'dns_public_ipv4'")).toBe('203.0.113.10');

        // Any other key can be added too.
        const add = page.getByRole('form', { name: 'Add a setting' });
        await add.getByLabel('Key').fill('support_email');
        await add.getByLabel('Value').fill('help@example.net');
        await add.getByRole('button', { name: 'Add setting' }).click();
        await page.locator('[data-setting="support_email"] .setting-value', { hasText: 'help@example.net' }).waitFor();

        await page.goto(`${daemon.origin}/websites`);
        await page.getByRole('heading', { name: 'Websites', exact: true }).waitFor();
        await createSite(page, daemon.origin, 'second.example.com');
        await page.getByRole('status').filter({ hasText: 'DNS (created)' }).waitFor();
        await eventually(() => hint.count()).toBe(0);
        expect(daemon.dig('second.example.com')).toBe('203.0.113.10');
      });
    } finally {
      await daemon.stop();
    }
  }, limit(240_000));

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
  }, limit(240_000));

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

      // A record and the whole zone leave PowerDNS only once confirmed.
      const deleteShop = page.getByRole('button', { name: 'Delete A shop.example.com' });
      await deleteShop.click();
      await cancelConfirmation(page, 'Delete the A record shop.example.com?');
      expect(daemon.dig('shop.example.com')).toBe('203.0.113.20');
      await deleteShop.click();
      await confirmAction(page, 'Delete the A record shop.example.com?', 'Delete record');
      await page.getByRole('row', { name: /shop\.example\.com/ }).waitFor({ state: 'detached' });
      expect(daemon.dig('shop.example.com')).toBe('');

      await page.getByRole('button', { name: 'Delete zone' }).click();
      await cancelConfirmation(page, 'Delete the zone of example.com?');
      expect(daemon.dig('blog.example.com')).toBe('203.0.113.21');
      await page.getByRole('button', { name: 'Delete zone' }).click();
      await confirmAction(page, 'Delete the zone of example.com?', 'Delete zone', 'example.com');
      await page.getByRole('button', { name: 'Create zone' }).waitFor();
      expect(daemon.dig('blog.example.com')).toBe('');
    });
  }, limit(240_000));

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

      // A reset replaces the rules: it is asked first, and cancelling keeps them.
      await page.getByRole('button', { name: 'Reset to default' }).click();
      await cancelConfirmation(page, 'Reset Rewrite rules (.htaccess) to the default?');
      await eventually(() => versions.getByRole('cell', { name: 'reset', exact: true }).count()).toBe(0);
      expect(readFileSync(daemon.hostPath(`${root}/.htaccess`), 'utf8')).toBe('RewriteEngine On');
      await page.getByRole('button', { name: 'Reset to default' }).click();
      await confirmAction(page, 'Reset Rewrite rules (.htaccess) to the default?', 'Reset to default');
      await versions.getByRole('cell', { name: 'reset', exact: true }).waitFor();
      // The default may be no file at all.
      const htaccess = daemon.hostPath(`${root}/.htaccess`);
      expect(existsSync(htaccess) ? readFileSync(htaccess, 'utf8') : null).not.toBe('RewriteEngine On');
    });
  }, limit(240_000));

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
  }, limit(240_000));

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
  }, limit(240_000));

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

        // An account with a website is not deleted: the daemon's refusal shows as sent.
        const annId = daemon.query('system', "SELECT id FROM users WHERE username = 'ann'");
        const owner = daemon.query('web', `SELECT username FROM system_owners WHERE user_id = ${annId}`);
        const linuxUser = () =>
          readFileSync(daemon.hostPath('/etc/passwd'), 'utf8')
            .split('\n')
            .some((line) => line.startsWith(`${owner}:`));
        expect(linuxUser()).toBe(true);
        await page.goto(`${daemon.origin}/users`);
        await page.getByRole('button', { name: 'Delete ann' }).click();
        await confirmAction(page, 'Delete the account ann?', 'Delete account', 'ann');
        await page.getByRole('alert').filter({ hasText: "remove this account's websites first" }).waitFor({ timeout: 60_000 });
        expect(linuxUser()).toBe(true);

        // Its owner deletes the website: asked first, with the domain typed.
        await annPage.goto(`${daemon.origin}/websites/${id}/overview`);
        await annPage.getByRole('button', { name: 'Delete website' }).click();
        await cancelConfirmation(annPage, 'Delete website ann.example.net?');
        expect(daemon.query('web', `SELECT count(*) FROM domains WHERE id = ${id}`)).toBe('1');
        await annPage.getByRole('button', { name: 'Delete website' }).click();
        await confirmAction(annPage, 'Delete website ann.example.net?', 'Delete website', 'ann.example.net');
        await annPage.waitForURL(`${daemon.origin}/websites`, { timeout: 120_000 });
        expect(daemon.query('web', `SELECT count(*) FROM domains WHERE id = ${id}`)).toBe('0');

        // Then the account goes with its Linux user.
        await page.getByRole('button', { name: 'Delete ann' }).click();
        await confirmAction(page, 'Delete the account ann?', 'Delete account', 'ann');
        await page.getByRole('status').filter({ hasText: 'Deleted ann;' }).waitFor({ timeout: 60_000 });
        await eventually(() => page.locator('[data-user="ann"]').count()).toBe(0);
        expect(linuxUser()).toBe(false);
      } finally {
        await annContext.close();
      }
      void context;
    });
  }, limit(300_000));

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
      await cancelConfirmation(page, 'Delete the A record www?');
      await eventually(() => records.getByRole('row', { name: /203\.0\.113\.6/ }).count()).toBe(1);
      expect(daemon.query('dns', 'SELECT count(*) FROM dns_records')).toBe('1');
      await page.getByRole('button', { name: 'Delete A www' }).click();
      await confirmAction(page, 'Delete the A record www?', 'Delete record');
      await records.getByRole('row', { name: /203\.0\.113\.6/ }).waitFor({ state: 'detached' });
      expect(daemon.query('dns', 'SELECT count(*) FROM dns_records')).toBe('0');

      // The whole zone goes only with its name typed.
      const deleteZone = page.getByRole('button', { name: 'Delete zone example.org' });
      await deleteZone.click();
      await cancelConfirmation(page, 'Delete zone example.org?');
      await eventually(() => zone.count()).toBe(1);
      await deleteZone.click();
      const asked = confirmation(page, 'Delete zone example.org?');
      await asked.getByLabel('Type example.org to confirm').fill('example.or');
      await eventually(() => asked.getByRole('button', { name: 'Delete zone' }).isDisabled()).toBe(true);
      await confirmAction(page, 'Delete zone example.org?', 'Delete zone', 'example.org');
      await zone.waitFor({ state: 'detached' });
      expect(daemon.query('dns', "SELECT count(*) FROM dns_zones WHERE domain = 'example.org'")).toBe('0');
    });
  }, limit(240_000));
});
