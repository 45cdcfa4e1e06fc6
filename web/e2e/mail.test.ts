import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, screenshot, signIn } from './browser';
import { inOwnNetwork, type HostedDaemon } from './host';
import { apiSession } from './api';
import { newUser, withHostedPanel } from './hosted';
import { cancelConfirmation, confirmAction, confirmation } from './confirmation';
import { eventually } from './eventually';
import { limit } from './limits';

// A website's mail in a browser against the daemon on a host of its own with
// the host's real Postfix and Dovecot and an SMTP relay (ports 25, 993 and
// 587, so only in the browser test's own network).

// Mail from strangers, handed to Postfix as it comes: one plain, and one whose
// header and HTML part would run script and fetch from elsewhere if a page
// ever turned them into markup.
const WELCOME = [
  'From: Ana Lima <ana@outside.test>',
  'To: info@example.com',
  'Subject: Welcome aboard',
  'Date: Tue, 15 Dec 2026 09:30:00 +0000',
  'Message-ID: <welcome@outside.test>',
  '',
  'Hello from the harbour,',
  'the boxes arrive on Friday.',
  '',
].join('\r\n');
const HOSTILE = [
  'From: "<b onmouseover=alert(1)>Billing</b>" <billing@outside.test>',
  'To: info@example.com',
  "Subject: <img src=x onerror=alert('subject')> Invoice",
  'Date: Tue, 15 Dec 2026 10:00:00 +0000',
  'Message-ID: <invoice@outside.test>',
  'MIME-Version: 1.0',
  'Content-Type: text/html; charset=utf-8',
  '',
  '<html><body><p>Your invoice is ready.</p>',
  '<img src="https://tracker.outside.test/open.png"><img src=x onerror="alert(\'img\')">',
  "<script>alert('script'); fetch('https://tracker.outside.test/ran')</script>",
  '<p><a href="https://pay.outside.test/">Pay now</a></p></body></html>',
  '',
].join('\r\n');

/** The files of a mailbox's Maildir (new and cur of its inbox), as the host holds them. */
function storedMessages(daemon: HostedDaemon, mailboxId: string): Buffer[] {
  const maildir = daemon.hostPath(`/srv/yolvanex/mail/mailbox-${mailboxId}/Maildir`);
  return ['new', 'cur']
    .map((sub) => join(maildir, sub))
    .filter((dir) => existsSync(dir))
    .flatMap((dir) => readdirSync(dir).map((name) => readFileSync(join(dir, name))));
}

/** Waits until `check` holds, polling the host. */
async function until(what: string, check: () => boolean, timeoutMs = 60_000): Promise<void> {
  for (const end = Date.now() + timeoutMs; !check(); ) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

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

  it("manages a website's mailboxes, reads delivered mail and sends from a reviewed template in the reader, runs email control and shows the mail store to administrators only", async () => {
    await withHostedPanel(
      browser,
      async ({ daemon, page: admin }) => {
        const bobAccount = await newUser(daemon, 'bob');
        const bobContext = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
        try {
          const bob = await bobContext.newPage();
          const bobApi = await apiSession(daemon, bobAccount);
          const made = await bobApi.call('POST', '/domains', { domain: 'example.com', php_version: '8.4', dns: false });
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

          // Mail from outside, through Postfix into the new mailbox's Maildir (one after the
          // other: the reader lists the newest first).
          const mailboxId = daemon.query('mail', "SELECT id FROM mailboxes WHERE email = 'info@example.com'");
          daemon.deliver('info@example.com', WELCOME);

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
          await until('the first message in the Maildir', () => storedMessages(daemon, mailboxId).length === 1);
          daemon.deliver('info@example.com', HOSTILE);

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
          await eventually(() => bob.getByRole('button', { name: 'Approve Order' }).count()).toBe(0);
          await eventually(() => bob.getByRole('button', { name: 'Switch sending on' }).count()).toBe(0);
          await screenshot(bob, 'email-control');

          await admin.goto(`${daemon.origin}/email-control?site=example.com`);
          await admin.getByRole('button', { name: 'Approve Order' }).click();
          await admin.getByRole('table', { name: 'Templates' }).getByText('approved', { exact: true }).waitFor({ timeout: 120_000 });
          await admin.getByRole('button', { name: 'Switch sending on' }).click();
          await admin.getByText('switched on', { exact: true }).waitFor({ timeout: 120_000 });
          expect(daemon.query('mail', 'SELECT enabled || paused FROM mail_control')).toBe('10');
          expect(daemon.query('mail', "SELECT status || ' ' || revision FROM mail_templates")).toBe('approved 1');

          // From here on nothing the reader shows may run, open a dialog or reach past the panel.
          const dialogs: string[] = [];
          const foreign: string[] = [];
          const sendKeys: string[] = [];
          bob.on('dialog', (dialog) => {
            dialogs.push(dialog.message());
            void dialog.dismiss();
          });
          bob.on('request', (request) => {
            const url = new URL(request.url());
            // Inline data is no request to anybody.
            if (url.protocol !== 'data:' && url.origin !== daemon.origin) foreign.push(request.url());
            if (request.method() === 'POST' && url.pathname.endsWith('/send')) sendKeys.push(request.postDataJSON().idempotency_key);
          });

          // The reader asks for the mailbox's own password, whatever the panel session.
          await bob.goto(`${daemon.origin}/websites/example.com/email`);
          await until('both messages in the Maildir', () => storedMessages(daemon, mailboxId).length === 2);
          await rows.getByRole('link', { name: 'Open in reader' }).click();
          await bob.waitForURL(`${daemon.origin}/mailbox/info@example.com`);
          const login = bob.getByRole('form', { name: 'Mailbox login' });
          await login.getByLabel('Mailbox password').fill('not the password');
          await login.getByRole('button', { name: 'Open mailbox' }).click();
          await bob.getByRole('alert').filter({ hasText: 'Invalid mailbox credentials or access unavailable' }).waitFor();
          await login.getByLabel('Mailbox password').fill('correct horse battery');
          await login.getByRole('button', { name: 'Open mailbox' }).click();
          await bob.getByRole('navigation', { name: 'Folders' }).waitFor();

          // INBOX holds both, newest first and unread.
          const inbox = bob.getByRole('region', { name: 'Messages in INBOX' });
          const welcome = inbox.getByRole('button', { name: /Welcome aboard/ });
          const invoice = inbox.getByRole('button', { name: /Invoice/ });
          await welcome.waitFor();
          await eventually(() => inbox.getByRole('listitem').allTextContents()).toEqual([
            expect.stringMatching(/Billing.*<img src=x onerror=alert\('subject'\)> Invoice.*unread/),
            expect.stringMatching(/Ana Lima.*Welcome aboard.*unread/),
          ]);
          await welcome.click();
          const message = bob.getByRole('article', { name: 'Message' });
          await message.getByRole('heading', { name: 'Welcome aboard' }).waitFor();
          await eventually(() => message.locator('pre').textContent()).toMatch(/^Hello from the harbour,\r?\nthe boxes arrive on Friday\./);
          await screenshot(bob, 'mail-reader');

          // The stranger's markup is shown as text, its HTML part as its words alone.
          await invoice.click();
          await message.getByRole('heading', { name: "<img src=x onerror=alert('subject')> Invoice" }).waitFor();
          await eventually(() => message.locator('pre').textContent()).toContain('Your invoice is ready.');
          const shown = (await message.locator('pre').textContent()) ?? '';
          expect(shown).toContain('Pay now');
          expect(shown).not.toContain('alert(');
          await eventually(() => message.textContent()).toContain('<b onmouseover=alert(1)>Billing</b>');
          for (const part of [inbox, message]) await eventually(() => part.locator('img, script, iframe, b').count()).toBe(0);
          await eventually(() => message.getByRole('link').allTextContents()).toEqual(['Download original']);

          // The original is the stored file, byte for byte.
          const [download] = await Promise.all([bob.waitForEvent('download'), message.getByRole('link', { name: 'Download original' }).click()]);
          const downloaded = readFileSync(await download.path());
          const stored = storedMessages(daemon, mailboxId).find((file) => file.includes('Message-ID: <invoice@outside.test>'));
          expect(stored).toBeDefined();
          expect(downloaded.equals(stored!)).toBe(true);

          // Sending: the first answer is lost on its way back (the daemon took the request);
          // the retry carries the same key, so one job and one message result.
          const compose = bob.getByRole('form', { name: 'Send message' });
          await compose.getByLabel('Recipient').fill('customer@example.net');
          await compose.getByLabel('number').fill('1234');
          let cut = false;
          await bob.route(
            (url) => url.pathname.endsWith('/send'),
            async (route) => {
              await route.fetch();
              cut = true;
              await route.abort('connectionreset');
            },
            { times: 1 },
          );
          await compose.getByRole('button', { name: 'Send', exact: true }).click();
          await compose.getByRole('alert').waitFor();
          expect(cut).toBe(true);
          // The daemon queued the message whose answer the page never saw.
          expect(daemon.query('mail', 'SELECT count(*) FROM mail_outbox')).toBe('1');
          await compose.getByRole('button', { name: 'Send again' }).click();
          await compose.locator('[data-job-status="sent"]').waitFor({ timeout: 60_000 });
          expect(new Set(sendKeys).size).toBe(1);
          expect(sendKeys.length).toBeGreaterThanOrEqual(2);
          expect(sendKeys[0]).toMatch(/^[0-9a-f-]{36}$/);
          const relay = daemon.relay!;
          await until('the message at the relay', () => relay.messages().length >= 1);
          expect(relay.messages()).toHaveLength(1);
          expect(relay.messages()[0]).toContain('Subject: Order 1234');
          expect(daemon.query('mail', "SELECT group_concat(status || ' ' || idempotency_key, ',') FROM mail_outbox")).toBe(`sent ${sendKeys[0]}`);

          // With the relay gone the next message fails before the relay took it.
          await relay.stop();
          await compose.getByRole('button', { name: 'New message' }).click();
          await compose.getByLabel('number').fill('1235');
          await compose.getByRole('button', { name: 'Send', exact: true }).click();
          await compose.locator('[data-job-status="failed"]').waitFor({ timeout: 60_000 });
          expect(new Set(sendKeys).size).toBe(2);
          // The worker had its rounds since: the first message still reached the relay once.
          expect(relay.messages()).toHaveLength(1);

          await bob.getByRole('button', { name: 'Lock' }).click();
          await login.waitFor();
          // Locked means locked: a reload asks for the password again, and the panel session stays.
          await bob.reload();
          await login.waitFor();
          expect(bob.url()).toBe(`${daemon.origin}/mailbox/info@example.com`);
          expect(dialogs).toEqual([]);
          expect(foreign).toEqual([]);

          // The administrator cancels the failed job; the sent one cannot be.
          await admin.goto(`${daemon.origin}/email-control?site=example.com`);
          const jobs = admin.getByRole('table', { name: 'Jobs' });
          await jobs.getByText('failed', { exact: true }).waitFor();
          await eventually(() => admin.getByRole('button', { name: 'Cancel job 1' }).count()).toBe(0);
          await admin.getByRole('button', { name: 'Cancel job 2' }).click();
          await admin.getByRole('status').filter({ hasText: 'Job #2: cancel done.' }).waitFor({ timeout: 120_000 });
          await jobs.getByText('cancelled', { exact: true }).waitFor();
          expect(daemon.query('mail', "SELECT group_concat(status, ' ') FROM (SELECT status FROM mail_outbox ORDER BY id)")).toBe('sent cancelled');

          // A new mail domain has figures only once the watcher counted its mailbox, which it
          // does for active ones only: an inactive mailbox keeps showing that it waits.
          const other = await bobApi.call('POST', '/domains', { domain: 'example.org', php_version: '8.4', dns: false });
          expect(other.status, other.error).toBe(200);
          const otherId = (other.data as { id: number }).id;
          const sales = await bobApi.call('POST', `/domains/${otherId}/mailboxes`, {
            local_part: 'sales',
            password: 'correct horse battery',
            quota_mb: 50,
            active: false,
          });
          expect(sales.status, sales.error).toBe(200);
          await admin.goto(`${daemon.origin}/email-control?site=example.org`);
          const figures = admin.getByRole('table', { name: 'Mailbox figures' });
          await figures.getByRole('row', { name: /sales@example\.org/ }).getByRole('cell', { name: 'awaiting watcher', exact: true }).waitFor();

          // Deleting asks first and wants the exact address: cancelled, nothing goes; in
          // capitals, the dialog does not go ahead; the address itself removes the row.
          await bob.goto(`${daemon.origin}/websites/example.com/email`);
          const askDelete = bob.getByRole('button', { name: 'Delete info@example.com' });
          await askDelete.click();
          await cancelConfirmation(bob, 'Delete mailbox info@example.com?');
          await eventually(() => rows.getByRole('row', { name: /info@example\.com/ }).count()).toBe(1);
          expect(daemon.query('mail', "SELECT count(*) FROM mailboxes WHERE email = 'info@example.com'")).toBe('1');
          await askDelete.click();
          const remove = confirmation(bob, 'Delete mailbox info@example.com?');
          await remove.getByLabel('Type info@example.com to confirm').fill('INFO@EXAMPLE.COM');
          await eventually(() => remove.getByRole('button', { name: 'Delete mailbox' }).isDisabled()).toBe(true);
          await confirmAction(bob, 'Delete mailbox info@example.com?', 'Delete mailbox', 'info@example.com');
          await bob.getByRole('status').filter({ hasText: 'Mailbox info@example.com deleted.' }).waitFor({ timeout: 120_000 });
          await eventually(() => rows.count()).toBe(0);
          expect(daemon.query('mail', "SELECT count(*) FROM mailboxes WHERE email = 'info@example.com'")).toBe('0');
        } finally {
          await bobContext.close();
        }
      },
      { mail: true, relay: true },
    );
  }, limit(600_000));
});
