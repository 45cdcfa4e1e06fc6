// Every page of the panel on a phone screen, as an administrator and as a
// plain user, against the daemon on a host of its own: no page is wider than
// the screen, a plain user is shown only what it may open, and the pages
// built from sample content render it.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { screenshot } from './browser';
import { eventually } from './eventually';
import { ADMIN_ONLY, DESKTOP, PHONE, ROUTES, shotName, startEveryPage, type EveryPage } from './every-page';
import { limit } from './limits';

describe.skipIf(process.env.YOLVANEX_BROWSER_TESTS !== '1')('the panel on a phone', () => {
  let every: EveryPage;

  beforeAll(async () => {
    every = await startEveryPage();
  }, limit(240_000));
  afterAll(async () => {
    await every?.stop();
  });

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

  it.each([
    ['administrator', () => every.daemon.credentials()],
    ['plain user', () => every.plain],
  ])('fits every page into the screen as %s', async (who, credentials) => {
    await every.withSession(credentials(), PHONE, 'light', async (page) => {
      // Every page is measured before the check, so that one run names them all.
      const wider: string[] = [];
      for (const route of ROUTES) {
        await every.settle(page, route);
        const width = await pageWidth(page);
        if (width !== PHONE.width) wider.push(`${route} as ${who}: ${width} px (${(await sticking(page)).join(', ')})`);
        // The administrator's pass leaves the light phone screenshots.
        if (who === 'administrator') await screenshot(page, `page-${shotName(route)}-phone-light`);
      }
      expect(wider).toEqual([]);
    });
  }, limit(600_000));

  it("shows a plain user's navigation without the pages for administrators", async () => {
    const links = (page: Page) => page.getByRole('navigation', { name: 'Sections' }).getByRole('link');
    const hrefs = (page: Page) => links(page).evaluateAll((all) => all.map((a) => a.getAttribute('href')));
    await every.withSession(every.daemon.credentials(), DESKTOP, 'light', async (page) => {
      await links(page).filter({ hasText: 'Users' }).waitFor();
      expect(await hrefs(page)).toEqual(expect.arrayContaining(ADMIN_ONLY));
    });
    await every.withSession(every.plain, DESKTOP, 'light', async (page) => {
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
    await every.withSession(every.daemon.credentials(), DESKTOP, 'light', async (page) => {
      await page.goto(`${every.daemon.origin}/features`);
      await page.getByRole('heading', { name: 'No components recorded yet' }).waitFor();
      await page.getByRole('main').getByRole('link', { name: 'installer' }).waitFor();
      await page.getByText(/^cannot read installed features: /).waitFor();
      await eventually(() => page.getByRole('alert').count()).toBe(0);
    });
  });

  it('shows the mail client preview and applies the theme and accent chosen on the theme settings', async () => {
    await every.withSession(every.daemon.credentials(), DESKTOP, 'light', async (page) => {
      await page.goto(`${every.daemon.origin}/emailclient`);
      const list = page.getByRole('region', { name: 'Messages in Inbox' });
      await list.getByText('Domain renewal reminder').click();
      await page.getByRole('article', { name: 'Message' }).getByRole('heading', { name: 'Domain renewal reminder' }).waitFor();
      await page.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: 'Sent' }).click();
      await page.getByRole('region', { name: 'Messages in Sent' }).getByText('Re: New homepage draft').waitFor();

      await page.goto(`${every.daemon.origin}/settings/themes/advanced`);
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
