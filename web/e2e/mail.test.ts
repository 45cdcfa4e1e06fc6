import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, screenshot, signIn } from './browser';
import { inOwnNetwork } from './host';
import { apiSession } from './api';
import { newUser, withHostedPanel } from './hosted';

// A website's mail in a browser against the daemon on a host of its own with
// the host's real Postfix and Dovecot (ports 25 and 993, so only in the
// browser test's own network).
describe.skipIf(process.env.YOLVANEX_BROWSER_TESTS !== '1' || !inOwnNetwork())('mail in a browser', () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  /** The create (or edit) form of the Emails tab, filled in and sent. */
  async function fillMailbox(page: Page, form: string, fields: { local?: string; name?: string; password?: string }) {
    const f = page.getByRole('form', { name: form });
    if (fields.local !== undefined) await f.getByLabel('Address').fill(fields.local);
    if (fields.name !== undefined) await f.getByLabel('Display name').fill(fields.name);
    if (fields.password !== undefined) await f.getByLabel('Password').fill(fields.password);
    await f.getByRole('button', { name: /Create mailbox|Save mailbox/ }).click();
  }

  it("manages a website's mailboxes, opens one in the reader, reviews a template in email control and shows the mail store to administrators only", async () => {
    await withHostedPanel(
      browser,
      async ({ daemon, page: admin }) => {
        const bobAccount = await newUser(daemon, 'bob');
        const bobContext = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
        try {
          const bob = await bobContext.newPage();
          const made = await (await apiSession(daemon, bobAccount)).call('POST', '/domains', {
            domain: 'example.com',
            php_version: '8.4',
            dns: false,
          });
          expect(made.status, made.error).toBe(200);
          await signIn(bob, daemon, bobAccount);

          // The Emails tab: a password one byte short is refused in the daemon's words.
          await bob.goto(`${daemon.origin}/websites/example.com/email`);
          await bob.getByText('Mailboxes and local SMTP/IMAP are live.', { exact: false }).waitFor();
          await fillMailbox(bob, 'Create mailbox', { local: 'info', name: 'Info desk', password: 'elevenchars' });
          await bob.getByRole('alert').filter({ hasText: 'password must contain 12 to 72 bytes' }).waitFor();
          await fillMailbox(bob, 'Create mailbox', { password: 'correct horse battery' });
          const rows = bob.getByRole('table', { name: 'Mailboxes' });
          await rows.getByRole('cell', { name: 'info@example.com', exact: true }).waitFor({ timeout: 120_000 });
          await screenshot(bob, 'website-email');

          // The administrator changes the mailbox first; bob's page still holds revision 0.
          await admin.goto(`${daemon.origin}/websites/example.com/email`);
          await admin.getByRole('button', { name: 'Edit info@example.com' }).click();
          await fillMailbox(admin, 'Edit mailbox info@example.com', { name: 'Front desk' });
          await admin.getByRole('status').filter({ hasText: 'Mailbox info@example.com saved.' }).waitFor({ timeout: 120_000 });

          await bob.getByRole('button', { name: 'Edit info@example.com' }).click();
          await fillMailbox(bob, 'Edit mailbox info@example.com', { name: 'Help desk' });
          const stale = bob.getByRole('alert').filter({ hasText: 'mailbox changed; refresh before editing' });
          await stale.waitFor({ timeout: 120_000 });
          await stale.getByRole('button', { name: 'Reload' }).click();
          await rows.getByRole('cell', { name: 'Front desk', exact: true }).waitFor();
          expect(daemon.query('mail', "SELECT display_name || ' ' || revision FROM mailboxes")).toBe('Front desk 1');

          // The reader asks for the mailbox's own password, whatever the panel session.
          await rows.getByRole('link', { name: 'Open in reader' }).click();
          await bob.waitForURL(`${daemon.origin}/mailbox/info@example.com`);
          const login = bob.getByRole('form', { name: 'Mailbox login' });
          await login.getByLabel('Mailbox password').fill('not the password');
          await login.getByRole('button', { name: 'Open mailbox' }).click();
          await bob.getByRole('alert').filter({ hasText: 'Invalid mailbox credentials or access unavailable' }).waitFor();
          await login.getByLabel('Mailbox password').fill('correct horse battery');
          await login.getByRole('button', { name: 'Open mailbox' }).click();
          await bob.getByRole('navigation', { name: 'Folders' }).waitFor();
          await screenshot(bob, 'mail-reader');
          await bob.getByRole('button', { name: 'Lock' }).click();
          await login.waitFor();
          // Locked means locked: a reload asks for the password again, and the panel session stays.
          await bob.reload();
          await login.waitFor();
          expect(bob.url()).toBe(`${daemon.origin}/mailbox/info@example.com`);

          // The mail store is the administrators' to look at, read-only and without any password hash.
          await bob.goto(`${daemon.origin}/email`);
          await bob.getByRole('heading', { name: 'Administrators only' }).waitFor();
          await admin.goto(`${daemon.origin}/email`);
          const listed = admin.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/mailboxes'));
          await admin.getByRole('button', { name: 'example.com' }).click();
          await admin.getByRole('table', { name: 'Mailboxes' }).getByRole('cell', { name: 'info@example.com' }).waitFor();
          expect(await (await listed).text()).not.toMatch(/\$2[aby]\$/);
          expect(await admin.content()).not.toMatch(/\$2[aby]\$/);

          // Email control: bob writes a template and asks for its review; approving it is the administrator's.
          await bob.goto(`${daemon.origin}/email-control?site=example.com`);
          await bob.getByRole('button', { name: 'New template' }).click();
          const editor = bob.getByRole('form', { name: 'New template' });
          await editor.getByLabel('Name').fill('Order');
          await editor.getByLabel('Subject').fill('Order {{number}}');
          await editor.getByLabel('Body').fill('Your order {{number}} is on its way.');
          await editor.getByRole('button', { name: 'Add rules for number' }).click();
          await editor.getByLabel('Pattern').fill('[0-9]{1,8}');
          await editor.getByLabel('Max length').fill('8');
          await editor.getByRole('button', { name: 'Save template' }).click();
          const templates = bob.getByRole('table', { name: 'Templates' });
          await templates.getByText('draft', { exact: true }).waitFor({ timeout: 120_000 });
          await bob.getByRole('button', { name: 'Ask for review Order' }).click();
          await templates.getByText('pending', { exact: true }).waitFor({ timeout: 120_000 });
          expect(await bob.getByRole('button', { name: 'Approve Order' }).count()).toBe(0);
          expect(await bob.getByRole('button', { name: 'Switch sending on' }).count()).toBe(0);
          await screenshot(bob, 'email-control');

          await admin.goto(`${daemon.origin}/email-control?site=example.com`);
          await admin.getByRole('button', { name: 'Approve Order' }).click();
          await admin.getByRole('table', { name: 'Templates' }).getByText('approved', { exact: true }).waitFor({ timeout: 120_000 });
          await admin.getByRole('button', { name: 'Switch sending on' }).click();
          await admin.getByText('switched on', { exact: true }).waitFor({ timeout: 120_000 });
          expect(daemon.query('mail', 'SELECT enabled || paused FROM mail_control')).toBe('10');
          expect(daemon.query('mail', "SELECT status || ' ' || revision FROM mail_templates")).toBe('approved 1');
          await bob.goto(`${daemon.origin}/websites/example.com/email`);

          // Deleting wants the exact address: capitals are refused, the address itself removes the row.
          await bob.getByRole('button', { name: 'Delete info@example.com' }).click();
          const remove = bob.getByRole('form', { name: 'Delete mailbox info@example.com' });
          await remove.getByLabel('Type info@example.com to confirm').fill('INFO@EXAMPLE.COM');
          await remove.getByRole('button', { name: 'Delete' }).click();
          await bob.getByRole('alert').filter({ hasText: 'type the exact email address to confirm deletion' }).waitFor({ timeout: 120_000 });
          await remove.getByLabel('Type info@example.com to confirm').fill('info@example.com');
          await remove.getByRole('button', { name: 'Delete' }).click();
          await bob.getByRole('status').filter({ hasText: 'Mailbox info@example.com deleted.' }).waitFor({ timeout: 120_000 });
          expect(await rows.count()).toBe(0);
          expect(daemon.query('mail', 'SELECT count(*) FROM mailboxes')).toBe('0');
        } finally {
          await bobContext.close();
        }
      },
      { mail: true },
    );
  }, 600_000);
});
