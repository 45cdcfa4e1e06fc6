// Every page of the panel on a phone and a desktop, light and dark, as an
// administrator and as a plain user, against the daemon on a host of its own:
// no page is wider than the screen, a plain user is shown only what it may
// open, and the pages built from sample content render it.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiSession } from './api';
import { launchChromium, screenshot, signIn } from './browser';
import type { Credentials } from './daemon';
import { eventually } from './eventually';
import { startHostedDaemon, type HostedDaemon } from './host';
import { createSite, newUser, reportingFailure } from './hosted';

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 900 };

// Every page of the application, with a website, a database and an
// account behind them so that their tables have rows.
const ROUTES = [
  '/dashboard',
  '/websites',
  ...['overview', 'dns', 'email', 'files', 'rewrite', 'settings', 'ssl', 'vhost'].map((s) => `/websites/1/${s}`),
  '/email',
  '/email-control',
  '/emailclient',
  '/mailbox/1',
  '/dns',
  '/files',
  '/databases',
  '/databases?db=1',
  '/dbclient?db=1',
  '/dbclient/tables?db=1',
  '/dbclient/tables/edit?db=1',
  '/db-maintenance?db=1',
  '/backups?db=1',
  '/restore?db=1',
  '/php',
  '/ssl',
  '/services',
  '/features',
  '/users',
  '/settings',
  '/settings/themes/advanced',
  '/installer',
];

// The navigation entries whose pages show a plain user nothing but "Administrators only".
const ADMIN_ONLY = ['/dns', '/files', '/email', '/features', '/users', '/settings'];

describe.skipIf(process.env.YOLVANEX_BROWSER_TESTS !== '1')('the panel on every screen', () => {
  let browser: Browser;
  let daemon: HostedDaemon;
  let plain: Credentials;

  beforeAll(async () => {
    [browser, daemon] = await Promise.all([launchChromium(), startHostedDaemon()]);
    daemon.setSetting('dns_nameservers', 'ns1.example.net, ns2.example.net');
    daemon.setSetting('dns_public_ipv4', '203.0.113.10');
    const admin = await apiSession(daemon, daemon.credentials());
    const made = await admin.call('POST', '/databases', { name: 'shop', engine: 'sqlite' });
    if (made.status !== 200) throw new Error(`create database: ${made.status} ${made.error}`);
    plain = await newUser(daemon, 'kim');
    await withSession(daemon.credentials(), DESKTOP, 'light', (page) => createSite(page, daemon.origin, 'example.com'));
  }, 240_000);
  afterAll(async () => {
    try {
      await browser?.close();
    } finally {
      await daemon?.stop();
    }
  });

  async function withSession(
    credentials: Credentials,
    viewport: { width: number; height: number },
    colorScheme: 'light' | 'dark',
    test: (page: Page, context: BrowserContext) => Promise<void>,
  ): Promise<void> {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport, colorScheme });
    const page = await context.newPage();
    try {
      await reportingFailure(page, daemon, async () => {
        await signIn(page, daemon, credentials);
        await test(page, context);
      });
    } finally {
      await context.close();
    }
  }

  /** Opens a page and waits until its answers have arrived and it shows no loading note. */
  async function settle(page: Page, route: string): Promise<void> {
    await page.goto(`${daemon.origin}${route}`);
    await page.getByRole('heading', { level: 1 }).first().waitFor();
    await page.waitForLoadState('networkidle');
    await eventually(() => page.getByText('Loading…', { exact: true }).count(), `${route} still loading`).toBe(0);
  }

  const pageWidth = (page: Page) => page.evaluate(() => document.documentElement.scrollWidth);
  /** The elements whose right edge is the page's, for the failure message. */
  const sticking = (page: Page) =>
    page.evaluate(() => {
      const width = document.documentElement.scrollWidth;
      return [...document.querySelectorAll('body *')]
        // An element's box, or the content that spills out of it, ends at the page's edge.
        .filter((e) => {
          const box = e.getBoundingClientRect();
          const reach = Math.max(box.right, box.left + e.scrollWidth) + window.scrollX;
          return Math.abs(reach - width) < 2;
        })
        .slice(-4)
        .map((e) => {
          const name = e.getAttribute('aria-label') ?? e.textContent?.trim().slice(0, 30) ?? '';
          const classes = typeof e.className === 'string' && e.className ? `.${e.className.split(' ').join('.')}` : '';
          return `${e.tagName.toLowerCase()}${classes} "${name}"`;
        });
    });
  const shotName = (route: string) => route.replace(/^\//, '').replace(/[^a-z0-9]+/gi, '-') || 'root';

  it.each([
    ['administrator', () => daemon.credentials()],
    ['plain user', () => plain],
  ])('fits every page into a phone screen as %s', async (who, credentials) => {
    await withSession(credentials(), PHONE, 'light', async (page) => {
      // Every page is measured before the check, so that one run names them all.
      const wider: string[] = [];
      for (const route of ROUTES) {
        await settle(page, route);
        const width = await pageWidth(page);
        if (width !== PHONE.width) wider.push(`${route} as ${who}: ${width} px (${(await sticking(page)).join(', ')})`);
      }
      expect(wider).toEqual([]);
    });
  }, 600_000);

  it.each([
    ['light', PHONE],
    ['dark', PHONE],
    ['light', DESKTOP],
    ['dark', DESKTOP],
  ] as const)('leaves a %s screenshot of every page at %o', async (scheme, viewport) => {
    const device = viewport.width === PHONE.width ? 'phone' : 'desktop';
    await withSession(daemon.credentials(), viewport, scheme, async (page) => {
      for (const route of ROUTES) {
        await settle(page, route);
        await screenshot(page, `page-${shotName(route)}-${device}-${scheme}`);
      }
    });
  }, 600_000);

  it("shows a plain user's navigation without the pages for administrators", async () => {
    const links = (page: Page) => page.getByRole('navigation', { name: 'Sections' }).getByRole('link');
    const hrefs = (page: Page) => links(page).evaluateAll((all) => all.map((a) => a.getAttribute('href')));
    await withSession(daemon.credentials(), DESKTOP, 'light', async (page) => {
      await links(page).filter({ hasText: 'Users' }).waitFor();
      expect(await hrefs(page)).toEqual(expect.arrayContaining(ADMIN_ONLY));
    });
    await withSession(plain, DESKTOP, 'light', async (page) => {
      await links(page).filter({ hasText: 'Websites & Apps' }).waitFor();
      const shown = await hrefs(page);
      expect(shown).toContain('/websites');
      expect(shown).toContain('/emailclient');
      for (const href of ADMIN_ONLY) expect(shown, href).not.toContain(href);
      // Nor do the dashboard's figures lead there.
      await page.locator('[data-count="users"]').waitFor();
      await eventually(() => page.locator('[data-count="users"]').getByRole('link').count()).toBe(0);
    });
  });

  it('explains a host whose components no installation recorded on the features page', async () => {
    await withSession(daemon.credentials(), DESKTOP, 'light', async (page) => {
      await page.goto(`${daemon.origin}/features`);
      await page.getByRole('heading', { name: 'No components recorded yet' }).waitFor();
      await page.getByRole('main').getByRole('link', { name: 'installer' }).waitFor();
      await page.getByText(/^cannot read installed features: /).waitFor();
      await eventually(() => page.getByRole('alert').count()).toBe(0);
    });
  });

  it('shows the mail client preview and applies the theme and accent chosen on the theme settings', async () => {
    await withSession(daemon.credentials(), DESKTOP, 'light', async (page) => {
      await page.goto(`${daemon.origin}/emailclient`);
      const list = page.getByRole('region', { name: 'Messages in Inbox' });
      await list.getByText('Domain renewal reminder').click();
      await page.getByRole('article', { name: 'Message' }).getByRole('heading', { name: 'Domain renewal reminder' }).waitFor();
      await page.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: 'Sent' }).click();
      await page.getByRole('region', { name: 'Messages in Sent' }).getByText('Re: New homepage draft').waitFor();

      await page.goto(`${daemon.origin}/settings/themes/advanced`);
      await page.getByRole('radio', { name: /^Dark/ }).check();
      await page.getByRole('radio', { name: /^Teal/ }).check();
      const root = () => page.evaluate(() => ({ ...document.documentElement.dataset }));
      await eventually(root).toEqual({ theme: 'dark', palette: 'teal' });
      await page.reload();
      await page.getByRole('radio', { name: /^Dark/ }).waitFor();
      await eventually(root).toEqual({ theme: 'dark', palette: 'teal' });
      await page.getByRole('radio', { name: /^Follow the system/ }).check();
      await page.getByRole('radio', { name: /^Blue/ }).check();
      await eventually(root).toEqual({});
    });
  });
});
