// Every page of the panel against one daemon on a host of its own, with a
// website, a database and a plain account behind them so that their tables
// have rows: the routes and signed-in sessions on them, for the layout and
// the screenshot tests.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { apiSession } from './api';
import { launchChromium, signIn } from './browser';
import type { Credentials } from './daemon';
import { eventually } from './eventually';
import { startHostedDaemon, type HostedDaemon } from './host';
import { createSite, newUser, reportingFailure } from './hosted';

export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 900 };

// Every page of the application.
export const ROUTES = [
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

// The navigation entries whose pages show a plain user nothing but "Administrators only".
export const ADMIN_ONLY = ['/dns', '/files', '/email', '/features', '/users', '/settings'];

export interface EveryPage {
  browser: Browser;
  daemon: HostedDaemon;
  /** A plain user of the host, with no website of its own. */
  plain: Credentials;
  withSession(
    credentials: Credentials,
    viewport: { width: number; height: number },
    colorScheme: 'light' | 'dark',
    test: (page: Page, context: BrowserContext) => Promise<void>,
  ): Promise<void>;
  /** Opens a page and waits until its answers have arrived and it shows no loading note. */
  settle(page: Page, route: string): Promise<void>;
  stop(): Promise<void>;
}

export async function startEveryPage(): Promise<EveryPage> {
  const [browser, daemon] = await Promise.all([launchChromium(), startHostedDaemon()]);
  const withSession: EveryPage['withSession'] = async (credentials, viewport, colorScheme, test) => {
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
  };
  // The daemon stops also when the browser is gone and cannot close.
  const stop = async () => {
    try {
      await browser.close();
    } finally {
      await daemon.stop();
    }
  };
  try {
    daemon.setSetting('dns_nameservers', 'ns1.example.net, ns2.example.net');
    daemon.setSetting('dns_public_ipv4', '203.0.113.10');
    const admin = await apiSession(daemon, daemon.credentials());
    const made = await admin.call('POST', '/databases', { name: 'shop', engine: 'sqlite' });
    if (made.status !== 200) throw new Error(`create database: ${made.status} ${made.error}`);
    const plain = await newUser(daemon, 'kim');
    await withSession(daemon.credentials(), DESKTOP, 'light', (page) => createSite(page, daemon.origin, 'example.com'));
    return {
      browser,
      daemon,
      plain,
      withSession,
      async settle(page, route) {
        await page.goto(`${daemon.origin}${route}`);
        await page.getByRole('heading', { level: 1 }).first().waitFor();
        await page.waitForLoadState('networkidle');
        await eventually(() => page.getByText('Loading…', { exact: true }).count(), `${route} still loading`).toBe(0);
      },
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

/** The file name of a route's screenshot. */
export const shotName = (route: string) => route.replace(/^\//, '').replace(/[^a-z0-9]+/gi, '-') || 'root';
