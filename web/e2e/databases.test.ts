import { readFileSync } from 'node:fs';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiSession, type ApiSession } from './api';
import { launchChromium, screenshot, signIn } from './browser';
import type { Credentials } from './daemon';
import { editorText, readyEditor, typeInto } from './editor';
import { reportingFailure, withSignedInPage } from './hosted';
import { DATABASE_HOST_START_MS, startHostedDaemon, type HostedDaemon } from './host';
import { cancelConfirmation, confirmAction } from './confirmation';
import { eventually } from './eventually';
import { limit } from './limits';

// The database pages against the daemon on a host of its own with a real
// MariaDB and PostgreSQL server beside it. One store for the file: the cases
// build on each other in order (shop and shop_pg are made by the first).
describe.skipIf(process.env.YOLVANEX_BROWSER_TESTS !== '1')('databases in a browser', () => {
  let browser: Browser;
  let daemon: HostedDaemon;
  let admin: ApiSession;
  // Signed in once: login protection asks for a proof of work after a few sign-ins.
  let adminContext: BrowserContext;
  const ids: Record<string, number> = {};

  beforeAll(async () => {
    [browser, daemon] = await Promise.all([launchChromium(), startHostedDaemon({ databases: true })]);
    admin = await apiSession(daemon, daemon.credentials());
    adminContext = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
    const page = await adminContext.newPage();
    await signIn(page, daemon);
    await page.close();
  }, DATABASE_HOST_START_MS + limit(60_000));
  afterAll(async () => {
    // The daemon stops also when the browser is gone and cannot close.
    try {
      await browser?.close();
    } finally {
      await daemon?.stop();
    }
  });

  async function asAdmin(test: (page: Page) => Promise<void>, context = adminContext): Promise<void> {
    const page = await context.newPage();
    try {
      await reportingFailure(page, daemon, () => test(page));
    } finally {
      await page.close();
    }
  }
  /** A panel account of role user, made through the administrator's session. */
  async function newUser(username: string): Promise<Credentials> {
    const password = 'correct-horse-battery';
    const made = await admin.call('POST', '/system/users', { username, password });
    if (made.status !== 200) throw new Error(`create ${username}: ${made.status} ${made.error}`);
    return { username, password };
  }
  const open = (page: Page, path: string) => page.goto(`${daemon.origin}${path}`);
  const status = (page: Page, text: string | RegExp) => page.getByRole('status').filter({ hasText: text });
  const alert = (page: Page, text: string | RegExp) => page.getByRole('alert').filter({ hasText: text });

  async function sql(name: string, text: string): Promise<unknown[][]> {
    const answer = await admin.call('POST', `/databases/${ids[name]}/query`, { sql: text, confirm: name });
    if (answer.status !== 200) throw new Error(`${text}: ${answer.status} ${answer.error}`);
    return (answer.data as { rows: unknown[][] }).rows;
  }

  async function run(page: Page, statement: string, confirm?: string): Promise<void> {
    await typeInto(page, await readyEditor(page, 0), statement);
    if (confirm !== undefined) await page.getByLabel('Type the database name to confirm').fill(confirm);
    const answered = page.waitForResponse((r) => r.url().endsWith('/query'));
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await answered;
  }

  it('creates databases on SQLite and PostgreSQL; an engine it cannot reach cannot be chosen', async () => {
    await asAdmin(async (page) => {
      await open(page, '/databases');
      const mysql = page.getByRole('table', { name: 'Engines' }).getByRole('row', { name: /^mysql/ });
      await mysql.getByText('configure YOLVANEX_MYSQL_DSN for the MySQL server').waitFor();
      await eventually(() => mysql.getByText('unavailable').count()).toBe(1);
      const form = page.getByRole('form', { name: 'New database' });
      await eventually(() => form.getByLabel('Engine').locator('option[value="mysql"]').isDisabled()).toBe(true);

      for (const [name, engine] of [
        ['shop', 'sqlite'],
        ['shop_pg', 'postgresql'],
      ]) {
        await form.getByLabel('Name').fill(name);
        await form.getByLabel('Engine').selectOption(engine);
        await form.getByRole('button', { name: 'Create database' }).click();
        await status(page, `Database ${name} created.`).waitFor();
      }
      const list = page.getByRole('table', { name: 'Databases' });
      for (const name of ['shop', 'shop_pg']) {
        await list.getByRole('row', { name: new RegExp(`^${name} `) }).getByText('active').waitFor();
      }
      await screenshot(page, 'databases-list');

      const listed = await admin.call('GET', '/databases');
      for (const db of (listed.data as { items: { id: number; name: string }[] }).items) ids[db.name] = db.id;

      // An application account of the PostgreSQL database, with the rule its password must meet.
      await list.getByRole('link', { name: 'shop_pg' }).click();
      const account = page.getByRole('form', { name: 'New application account' });
      await account.getByLabel('User name').fill('shop_app');
      await account.getByLabel('Password').fill('too short');
      await eventually(() => account.getByText('16 to 72 bytes, without single quotes, backslashes or control characters.').getAttribute('class')).toContain(
        'field-error',
      );
      await account.getByLabel('Password').fill('a long enough password');
      await account.getByRole('button', { name: 'Create account' }).click();
      await page.getByRole('table', { name: 'Application accounts' }).getByRole('cell', { name: 'shop_app', exact: true }).waitFor();
    });
  });

  it('runs SQL with the name confirmed, shows results as sent and keeps saved files apart from a second browser', async () => {
    await asAdmin(async (page) => {
      await open(page, `/dbclient?db=${ids.shop}`);
      await run(page, 'CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)');
      await alert(page, 'confirm the database name before running SQL that may change data').waitFor();
      await page.getByLabel('Type the database name to confirm').fill('shop');
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await page.locator('[data-affected="0"]').waitFor();

      await run(page, "INSERT INTO t(id, name) VALUES (1, 'x')", 'shop');
      await page.locator('[data-affected="1"]').waitFor();
      await run(page, 'SELECT *, 9007199254740993 AS big FROM t');
      const result = page.getByRole('table', { name: 'Result', exact: true });
      await result.getByRole('row', { name: '1 x 9007199254740993' }).waitFor();
      await screenshot(page, 'dbclient-result');
      const search = page.getByRole('form', { name: 'Search tables' });
      await search.getByLabel('t', { exact: true }).check();
      await search.getByLabel(/^Pattern/).fill('%x%');
      await search.getByRole('button', { name: 'Search' }).click();
      await page.getByRole('table', { name: 'Search results' }).getByRole('row', { name: /^t 1 / }).waitFor();
      await run(page, 'SELECT 1; SELECT 2');
      await alert(page, 'Run one SQL statement at a time').waitFor();

      // A saved file changed meanwhile in another browser is not overwritten.
      await run(page, 'SELECT name FROM t');
      await page.getByLabel('File name').fill('names');
      await page.getByRole('button', { name: 'Save as new file' }).click();
      await status(page, 'Saved names.').waitFor();
      const second = await browser.newContext({ ignoreHTTPSErrors: true, storageState: await adminContext.storageState() });
      await asAdmin(async (other) => {
        await open(other, `/dbclient?db=${ids.shop}`);
        await other.getByRole('button', { name: 'names', exact: true }).click();
        await other.getByText('Open: names').waitFor();
        await typeInto(other, await readyEditor(other, 0), 'SELECT id FROM t');
        await other.getByRole('button', { name: 'Save', exact: true }).click();
        await status(other, 'Saved names.').waitFor();
      }, second);
      await second.close();
      await typeInto(page, await readyEditor(page, 0), 'SELECT 42');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      const stale = alert(page, 'SQL file changed in another browser or is unavailable. Open the current file before saving again.');
      await stale.getByRole('button', { name: 'Reload' }).click();
      await page.getByText('(revision 2)').waitFor();
      const editor = await readyEditor(page, 0);
      await eventually(() => editorText(editor)).toBe('SELECT id FROM t');
    });
  });

  it('browses a table filtered and sorted, and lists its columns', async () => {
    await sql('shop', "INSERT INTO t(id, name) VALUES (2, 'y'), (3, 'x')");
    await asAdmin(async (page) => {
      await open(page, `/dbclient/tables/edit?db=${ids.shop}&table=t`);
      const rows = page.getByRole('table', { name: 'Rows', exact: true });
      await rows.getByRole('row', { name: '2 y' }).waitFor();
      const form = page.getByRole('form', { name: 'Filter and sort' });
      await form.getByLabel('Filter column').selectOption('name');
      await form.getByLabel('Operator').selectOption('=');
      await form.getByLabel('Value').fill('x');
      await form.getByLabel('Sort by').selectOption('id');
      await form.getByLabel('Direction').selectOption('DESC');
      await form.getByRole('button', { name: 'Apply' }).click();
      await rows.getByRole('row', { name: '2 y' }).waitFor({ state: 'detached' });
      await eventually(() => rows.locator('tbody tr').allTextContents()).toEqual(['3x', '1x']);

      await page.getByRole('link', { name: 'Structure' }).click();
      const structure = page.getByRole('table', { name: 'Structure', exact: true });
      await structure.getByRole('cell', { name: 'name', exact: true }).waitFor();
      await eventually(() => structure.getByRole('cell', { name: 'id', exact: true }).count()).toBe(1);
    });
  });

  it('makes, downloads, restores and imports a backup, naming the safety backup made first', async () => {
    await asAdmin(async (page) => {
      await open(page, `/backups?db=${ids.shop}`);
      await page.getByRole('button', { name: 'Make a backup' }).click();
      const made = await status(page, /^Backup [0-9a-f]{32} made/).textContent();
      const backup = made!.match(/[0-9a-f]{32}/)![0];
      const row = page.locator(`tr[data-backup="${backup}"]`);
      await row.getByText('manual').waitFor();
      const downloading = page.waitForEvent('download');
      await row.getByRole('button', { name: `Download ${backup}` }).click();
      const file = await downloading;
      expect(file.suggestedFilename()).toBe(`shop-${backup}.sql.gz`);
      const bytes = readFileSync((await file.path())!);
      expect([bytes[0], bytes[1]]).toEqual([0x1f, 0x8b]);
      // The row deleted in the editor comes back with the backup; the safety backup holds the content replaced.
      await open(page, `/dbclient?db=${ids.shop}`);
      await run(page, 'DELETE FROM t WHERE id = 1');
      await alert(page, 'confirm the database name before running SQL that may change data').waitFor();
      await page.getByLabel('Type the database name to confirm').fill('shop');
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await page.locator('[data-affected="1"]').waitFor();

      await open(page, `/restore?db=${ids.shop}`);
      const restore = page.getByRole('form', { name: 'Restore a backup' });
      await restore.getByLabel('Backup').selectOption(backup);
      // Asked first: cancelled, the content stays as the editor left it.
      const restoreTitle = `Restore backup ${backup} into shop?`;
      await restore.getByRole('button', { name: 'Restore backup' }).click();
      await cancelConfirmation(page, restoreTitle);
      expect(await sql('shop', 'SELECT count(*) FROM t WHERE id = 1')).toEqual([[0]]);
      await restore.getByRole('button', { name: 'Restore backup' }).click();
      await confirmAction(page, restoreTitle, 'Restore backup', 'shop');
      const safety = status(page, `Backup ${backup} was loaded into shop. Safety backup made first:`).locator('[data-safety-backup]');
      const safetyId = await safety.getAttribute('data-safety-backup');
      expect(safetyId).toMatch(/^[0-9a-f]{32}$/);
      expect(safetyId).not.toBe(backup);
      await eventually(() => safety.textContent()).toBe(safetyId);
      const rows = [
        [1, 'x'],
        [2, 'y'],
        [3, 'x'],
      ];
      expect(await sql('shop', 'SELECT id, name FROM t ORDER BY id')).toEqual(rows);
      await screenshot(page, 'restore');

      // The downloaded file imported over the tables it holds.
      const upload = page.getByRole('form', { name: 'Import a file' });
      await upload.getByLabel(/^Dump file/).setInputFiles({ name: `shop-${backup}.sql.gz`, mimeType: 'application/gzip', buffer: bytes });
      await upload.getByLabel('Replace: drop every table and view first').check();
      const importTitle = `Import shop-${backup}.sql.gz into shop?`;
      await upload.getByRole('button', { name: 'Import file' }).click();
      await cancelConfirmation(page, importTitle);
      await upload.getByRole('button', { name: 'Import file' }).click();
      await confirmAction(page, importTitle, 'Import file', 'shop');
      await status(page, `shop-${backup}.sql.gz was loaded into shop.`).waitFor();
      expect(await sql('shop', 'SELECT id, name FROM t ORDER BY id')).toEqual(rows);

      // A backup is deleted for good only once confirmed.
      await open(page, `/backups?db=${ids.shop}`);
      const listed = page.locator(`tr[data-backup="${backup}"]`);
      await listed.getByRole('button', { name: `Delete ${backup}` }).click();
      await cancelConfirmation(page, `Delete backup ${backup}?`);
      await eventually(() => listed.count()).toBe(1);
      await listed.getByRole('button', { name: `Delete ${backup}` }).click();
      await confirmAction(page, `Delete backup ${backup}?`, 'Delete backup');
      await status(page, `Backup ${backup} deleted.`).waitFor();
      await eventually(() => listed.count()).toBe(0);
    });
  });

  it('shows a plain user its shared database without the administrators controls, and nothing of another account', async () => {
    const bea = await newUser('bea');
    await newUser('cid');
    const accounts = (await admin.call('GET', '/databases/accounts')).data as { rows: [number, string, string][] };
    const account = (name: string) => accounts.rows.find((r) => r[1] === name)![0];
    expect((await admin.call('PUT', `/databases/${ids.shop_pg}/access`, { owner_id: 0, user_ids: [account('bea')] })).status).toBe(200);
    const foreign = await admin.call('POST', '/databases', { name: 'cid_db', engine: 'sqlite', user_id: account('cid') });
    const foreignId = (foreign.data as { id: number }).id;

    await withSignedInPage(browser, daemon, bea, async ({ page }) => {
      await open(page, '/databases');
      const list = page.getByRole('table', { name: 'Databases' });
      await list.getByRole('link', { name: 'shop_pg' }).waitFor();
      await eventually(() => list.locator('tbody tr').count()).toBe(1);
      await eventually(() => page.getByRole('form', { name: 'New database' }).getByLabel('Owner').count()).toBe(0);

      await open(page, `/databases?db=${ids.shop_pg}`);
      await page.getByRole('table', { name: 'Application accounts' }).getByRole('cell', { name: 'shop_app', exact: true }).waitFor();
      await eventually(() => page.getByRole('heading', { name: 'Owner and sharing' }).count()).toBe(0);
      await open(page, `/db-maintenance?db=${ids.shop_pg}`);
      await page.getByRole('group', { name: 'Inspector views' }).waitFor();
      await eventually(() => page.getByRole('heading', { name: 'Server', exact: true }).count()).toBe(0);

      await open(page, `/databases?db=${foreignId}`);
      await alert(page, 'database not found').waitFor();
    });
  });

  it('runs maintenance with the name typed, and pages through the binary log of the MariaDB server', async () => {
    const made = await admin.call('POST', '/databases', { name: 'shop_maria', engine: 'mariadb' });
    expect(made.status, made.error).toBe(200);
    await asAdmin(async (page) => {
      await open(page, `/db-maintenance?db=${ids.shop}`);
      const form = page.getByRole('form', { name: 'Maintenance action' });
      await form.getByLabel('Action').selectOption('optimize');
      await form.getByRole('button', { name: 'Run optimize' }).click();
      await alert(page, 'type the database name to confirm maintenance').waitFor();
      await form.getByLabel('Type the database name to confirm').fill('shop');
      await form.getByRole('button', { name: 'Run optimize' }).click();
      await page.getByRole('region', { name: 'Maintenance result' }).waitFor();

      await open(page, `/db-maintenance?db=${(made.data as { id: number }).id}`);
      await page.getByRole('button', { name: 'List binary logs' }).click();
      const logs = page.getByRole('table', { name: 'Binary logs' });
      const first = logs.getByRole('button', { name: /^Events of / }).first();
      const log = (await first.textContent())!.replace('Events of ', '');
      await first.click();
      const events = page.getByRole('table', { name: `Events of ${log}` });
      await events.getByRole('columnheader', { name: 'Event_type' }).waitFor();
      await eventually(() => events.locator('tbody tr').count()).toBeGreaterThan(0);
    });
  });

  it('deletes a database and an application account only once their names are typed', async () => {
    const made = await admin.call('POST', '/databases', { name: 'scratch', engine: 'sqlite' });
    expect(made.status, made.error).toBe(200);
    const scratch = (made.data as { id: number }).id;
    const account = await admin.call('POST', `/databases/${ids.shop_pg}/users`, { username: 'shop_tmp', password: 'a long enough password' });
    expect(account.status, account.error).toBe(200);
    await asAdmin(async (page) => {
      await open(page, `/databases?db=${ids.shop_pg}`);
      const accounts = page.getByRole('table', { name: 'Application accounts' });
      await accounts.getByRole('cell', { name: 'shop_tmp', exact: true }).waitFor();
      await page.getByRole('button', { name: 'Delete shop_tmp' }).click();
      await cancelConfirmation(page, 'Delete the account shop_tmp?');
      await eventually(() => accounts.getByRole('cell', { name: 'shop_tmp', exact: true }).count()).toBe(1);
      await page.getByRole('button', { name: 'Delete shop_tmp' }).click();
      await confirmAction(page, 'Delete the account shop_tmp?', 'Delete account', 'shop_tmp');
      await status(page, 'Account shop_tmp deleted.').waitFor();
      await eventually(() => accounts.getByRole('cell', { name: 'shop_tmp', exact: true }).count()).toBe(0);

      await open(page, `/databases?db=${scratch}`);
      await page.getByRole('heading', { name: 'scratch' }).waitFor();
      await page.getByRole('button', { name: 'Delete database' }).click();
      await cancelConfirmation(page, 'Delete database scratch?');
      expect((await admin.call('GET', `/databases/${scratch}`)).status).toBe(200);
      await page.getByRole('button', { name: 'Delete database' }).click();
      await confirmAction(page, 'Delete database scratch?', 'Delete database', 'scratch');
      await page.waitForURL(`${daemon.origin}/databases`);
      await eventually(async () => (await admin.call('GET', `/databases/${scratch}`)).status).toBe(404);
    });
  });
});
