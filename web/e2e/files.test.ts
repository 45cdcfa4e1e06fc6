import { readdirSync, readFileSync } from 'node:fs';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiSession } from './api';
import { launchChromium, screenshot, signIn } from './browser';
import type { Credentials } from './daemon';
import { editorText, readyEditor, typeInto } from './editor';
import type { HostedDaemon } from './host';
import { newUser, withHostedPanel } from './hosted';
import { cancelConfirmation, confirmAction } from './confirmation';
import { eventually } from './eventually';
import { limit } from './limits';

// The file manager of the administrator and of a website's owner, against
// the daemon on a host of its own: bob's website a.example made by the real
// account tools, its files written and read by the daemon, a recording fake
// of the service manager for the web server's restart.
describe.skipIf(process.env.YOLVANEX_BROWSER_TESTS !== '1')('files in a browser', () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  /** bob, a plain account, and his website a.example; answers bob and the site's document root. */
  async function bobsWebsite(daemon: HostedDaemon): Promise<{ bob: Credentials; docs: string }> {
    const bob = await newUser(daemon, 'bob');
    const made = await (await apiSession(daemon, bob)).call('POST', '/domains', { domain: 'a.example', php_version: '8.4', dns: false });
    if (made.status !== 200) throw new Error(`create a.example: ${made.status} ${made.error}`);
    return { bob, docs: daemon.query('web', "SELECT document_root FROM domains WHERE domain = 'a.example'") };
  }

  const table = (page: Page) => page.getByRole('table', { name: 'Files' });
  const row = (page: Page, name: string) =>
    table(page)
      .getByRole('row')
      .filter({ has: page.getByRole('checkbox', { name: `Select ${name}`, exact: true }) });
  // Opens a folder and waits for its own listing: the table shows only the
  // items of the folder the path names.
  async function openFolder(page: Page, name: string) {
    await table(page).getByRole('button', { name: `${name}/`, exact: true }).click();
    await page.getByRole('navigation', { name: 'Folder path' }).locator('[aria-current="location"]', { hasText: name }).waitFor();
    await table(page).waitFor();
  }
  const listed = async (page: Page) =>
    (await table(page).getByRole('checkbox').evaluateAll((boxes) => boxes.map((b) => b.getAttribute('aria-label')))).map((l) =>
      l!.replace(/^Select /, ''),
    );
  async function dialog(page: Page, title: string, fields: Record<string, string>, submit: string) {
    const form = page.getByRole('form', { name: title });
    for (const [label, value] of Object.entries(fields)) await form.getByLabel(label).fill(value);
    await form.getByRole('button', { name: submit, exact: true }).click();
    return form;
  }
  const status = (page: Page, text: string | RegExp) => page.getByRole('status').filter({ hasText: text }).waitFor();
  const alert = (page: Page, text: string | RegExp) => page.getByRole('alert').filter({ hasText: text }).waitFor();

  it('lets the administrator shape, transfer and pack a website\'s files', async () => {
    await withHostedPanel(browser, async ({ daemon, page, context }) => {
      const { docs } = await bobsWebsite(daemon);
      await page.goto(`${daemon.origin}/files`);
      await openFolder(page, 'a.example');
      await row(page, 'public_html').waitFor();
      await eventually(() => listed(page)).toEqual(['private', 'public_html']);
      for (const name of ['public_html', 'private']) {
        await eventually(() => row(page, name).getByText('read-only').count(), name).toBe(1);
        await eventually(() => row(page, name).getByRole('button', { name: `Rename ${name}` }).count(), name).toBe(0);
      }
      await screenshot(page, 'files-admin');

      await openFolder(page, 'public_html');
      await page.getByRole('button', { name: 'New folder' }).click();
      await dialog(page, 'New folder', { 'Folder name': 'img' }, 'Create folder');
      await openFolder(page, 'img');
      await page.getByText('This folder is empty.').waitFor();
      const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>\n');
      const notes = Buffer.from('first line\nsecond line, with "quotes" and ü\n');
      await page.locator('input[type="file"]').setInputFiles([
        { name: 'logo.svg', mimeType: 'image/svg+xml', buffer: svg },
        { name: 'notes.txt', mimeType: 'text/plain', buffer: notes },
      ]);
      await row(page, 'notes.txt').waitFor();
      await eventually(() => row(page, 'logo.svg').getByRole('cell', { name: `${svg.length} B`, exact: true }).count()).toBe(1);
      await eventually(() => row(page, 'notes.txt').getByRole('cell', { name: `${notes.length} B`, exact: true }).count()).toBe(1);

      // A "+" and a blank reach the daemon as typed, and come back in the id it lists.
      await page.getByRole('button', { name: 'Rename notes.txt' }).click();
      await dialog(page, 'Rename notes.txt', { 'New name': 'a+b c.txt' }, 'Rename');
      await row(page, 'a+b c.txt').waitFor();
      const downloaded = page.waitForEvent('download');
      await page.getByRole('link', { name: 'Download a+b c.txt' }).click();
      const download = await downloaded;
      expect(download.suggestedFilename()).toBe('a+b c.txt');
      expect(readFileSync((await download.path())!)).toEqual(notes);

      // The preview opens in a tab of its own, under the daemon's sandbox policy.
      const previewed = context.waitForEvent('response', (r) => new URL(r.url()).pathname === '/api/files/preview');
      const tab = context.waitForEvent('page');
      await page.getByRole('link', { name: 'Preview logo.svg' }).click();
      const preview = await previewed;
      expect(preview.status()).toBe(200);
      expect(preview.headers()['content-type']).toBe('image/svg+xml');
      expect(preview.headers()['content-security-policy']).toBe("sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
      await (await tab).close();

      await page.getByRole('navigation', { name: 'Folder path' }).getByRole('button', { name: 'public_html' }).click();
      await row(page, 'img').getByRole('checkbox').check();
      await page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: 'ZIP' }).click();
      const pack = await dialog(page, 'Pack 1 item into a ZIP archive', { 'Archive name': 'x.tar' }, 'Create archive');
      await alert(page, 'select items and provide a .zip archive name');
      await pack.getByLabel('Archive name').fill('img.zip');
      await pack.getByRole('button', { name: 'Create archive' }).click();
      await row(page, 'img.zip').waitFor();
      await page.getByRole('button', { name: 'Extract img.zip' }).click();
      await dialog(page, 'Extract img.zip', { 'New folder name': 'img2' }, 'Extract');
      await status(page, 'Extracted 3 entries into a.example/public_html/img2.');
      await openFolder(page, 'img2');
      await openFolder(page, 'img');
      await eventually(() => listed(page)).toEqual(['a+b c.txt', 'logo.svg']);
      const host = (path: string) => daemon.hostPath(`${docs}/${path}`);
      for (const name of readdirSync(host('img'))) {
        expect(readFileSync(host(`img2/img/${name}`)), name).toEqual(readFileSync(host(`img/${name}`)));
      }

      await page.getByRole('navigation', { name: 'Folder path' }).getByRole('button', { name: 'public_html' }).click();
      await row(page, 'img').getByRole('checkbox').check();
      const deleteChosen = page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: 'Delete' });
      await deleteChosen.click();
      await cancelConfirmation(page, 'Delete 1 item?');
      await eventually(() => row(page, 'img').count()).toBe(1);
      expect(readdirSync(daemon.hostPath(docs))).toContain('img');
      await deleteChosen.click();
      await confirmAction(page, 'Delete 1 item?', 'Delete 1 item');
      await status(page, 'Deleted 1 item.');
      await eventually(() => row(page, 'img').count()).toBe(0);
      expect(readdirSync(daemon.hostPath(docs))).not.toContain('img');
    });
  }, limit(240_000));

  it('saves an edited file, keeps the text of a stale save and refuses a bad .htaccess', async () => {
    await withHostedPanel(browser, async ({ daemon, page }) => {
      const { docs } = await bobsWebsite(daemon);
      const index = daemon.hostPath(`${docs}/index.html`);
      const openIndex = async (p: Page) => {
        await p.goto(`${daemon.origin}/files`);
        for (const folder of ['a.example', 'public_html']) await openFolder(p, folder);
        await p.getByRole('button', { name: 'Edit index.html' }).click();
        return readyEditor(p);
      };
      const save = (p: Page) => p.getByRole('region', { name: 'Editing index.html' }).getByRole('button', { name: 'Save' }).click();

      const editor = await openIndex(page);
      // The file's first lines, once Monaco has drawn and laid them out (which a
      // loaded machine may take seconds to do); a failure shows what was drawn.
      const onDisk = readFileSync(index, 'utf8');
      const drawn = async () => {
        const shown = await editorText(editor);
        return shown !== '' && onDisk.startsWith(shown) ? 'the file' : shown;
      };
      await expect.poll(drawn, { timeout: 15_000 }).toBe('the file');
      await eventually(() => editorText(editor)).toContain('a.example');
      await screenshot(page, 'files-editor');
      await typeInto(page, editor, 'first edit');
      await save(page);
      await status(page, 'Saved 10 bytes.');
      expect(readFileSync(index, 'utf8')).toBe('first edit');

      // Another browser saves first; this one's save is then refused and its text kept.
      const other: BrowserContext = await browser.newContext({ ignoreHTTPSErrors: true });
      try {
        const otherPage = await other.newPage();
        await signIn(otherPage, daemon);
        await typeInto(otherPage, await openIndex(otherPage), 'their edit');
        await save(otherPage);
        await status(otherPage, 'Saved 10 bytes.');
      } finally {
        await other.close();
      }
      await typeInto(page, editor, 'my second edit');
      await save(page);
      await alert(page, 'file changed since it was opened; copy your edits and reopen the file before saving');
      await eventually(() => editorText(editor)).toBe('my second edit');
      expect(readFileSync(index, 'utf8')).toBe('their edit');
      await page.getByRole('button', { name: 'Reopen' }).click();
      await expect.poll(() => editorText(editor), { timeout: 15_000 }).toBe('their edit');

      // A new .htaccess opens empty; rules the web server refuses are not saved.
      await page.getByRole('button', { name: 'Close' }).click();
      await page.getByRole('button', { name: 'New file' }).click();
      await dialog(page, 'New file', { 'File name': '.htaccess' }, 'Create file');
      const rules = await readyEditor(page);
      await typeInto(page, rules, 'Options +Indexes');
      await page.getByRole('region', { name: 'Editing .htaccess' }).getByRole('button', { name: 'Save' }).click();
      await alert(page, /^V\d+: /);
      expect(readFileSync(daemon.hostPath(`${docs}/.htaccess`), 'utf8')).toBe('');
    });
  }, limit(240_000));

  it('gives the owner the website\'s files and home, with the host\'s answers to moves and modes', async () => {
    await withHostedPanel(browser, async ({ daemon }) => {
      const { bob, docs } = await bobsWebsite(daemon);
      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      try {
        const page = await context.newPage();
        await signIn(page, daemon, bob);
        await page.goto(`${daemon.origin}/websites/a.example/files`);
        await row(page, 'index.html').waitFor();
        await eventually(() => page.getByRole('button', { name: 'Website files', pressed: true }).count()).toBe(1);
        await eventually(async () => (await listed(page)).sort()).toEqual(readdirSync(daemon.hostPath(docs)).sort());

        // A PHP file is no preview type: its tab shows the daemon's refusal.
        await page.getByRole('button', { name: 'New file' }).click();
        await dialog(page, 'New file', { 'File name': 'info.php' }, 'Create file');
        await page.getByRole('region', { name: 'Editing info.php' }).getByRole('button', { name: 'Close' }).click();
        const tab = context.waitForEvent('page');
        await page.getByRole('link', { name: 'Preview info.php' }).click();
        const refusal = await tab;
        await refusal.getByText('unsupported preview type').waitFor();
        await refusal.close();

        await page.getByRole('button', { name: 'Home' }).click();
        await row(page, 'public_html').waitFor();
        await eventually(() => listed(page)).toEqual(['private', 'public_html']);
        for (const name of ['public_html', 'private']) await eventually(() => row(page, name).getByText('read-only').count(), name).toBe(1);
        await screenshot(page, 'website-files');

        await openFolder(page, 'public_html');
        await row(page, 'index.html').getByRole('checkbox').check();
        await page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: 'Move' }).click();
        const move = page.getByRole('form', { name: 'Move 1 item' });
        await move.getByRole('button', { name: 'Open folder private' }).click();
        await move.getByRole('button', { name: 'Move here' }).click();
        await status(page, 'Moved 1 item. The web server was restarted.');

        await page.getByRole('navigation', { name: 'Folder path' }).getByRole('button', { name: 'Root' }).click();
        await openFolder(page, 'private');
        await row(page, 'index.html').getByRole('checkbox').check();
        await page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: 'Permissions' }).click();
        await dialog(page, 'Permissions of 1 item', { 'Mode (octal)': '644' }, 'Apply');
        await alert(page, 'private files cannot grant access to others');

        await page.goto(`${daemon.origin}/files`);
        await page.getByRole('heading', { name: 'Administrators only' }).waitFor();
      } finally {
        await context.close();
      }
    });
  }, limit(240_000));
});
