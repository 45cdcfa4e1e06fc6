import { readFileSync } from 'node:fs';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, screenshot } from './browser';
import { apiCall, newUser, signIn, withHostedPanel } from './hosted';

// Websites and their sections against the daemon on a host of its own: real
// account tools, site trees and PowerDNS; recording fakes of the service
// manager, the web server's test and certbot.
const required = process.env.YOLVANEX_BROWSER_TESTS === '1';

describe.skipIf(!required && !process.env.YOLVANEX_HOSTED_TESTS)('websites in a browser', () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  async function createSite(page: Page, origin: string, domain: string): Promise<void> {
    await page.goto(`${origin}/websites`);
    await page.getByLabel('Domain').fill(domain);
    await page.getByRole('button', { name: 'Create website' }).click();
    await page.getByRole('status').filter({ hasText: `Website ${domain} created.` }).waitFor({ timeout: 120_000 });
  }

  it('creates a website that the list and both addresses of its overview show', async () => {
    await withHostedPanel(browser, async ({ daemon, page }) => {
      await createSite(page, daemon.origin, 'example.com');
      const notice = page.getByRole('status').filter({ hasText: 'Website example.com created.' });
      expect(await notice.textContent()).toContain(
        'DNS (created): Local DNS defaults saved. Public DNS requires delegation to the configured authoritative nameservers.',
      );
      const row = page.getByRole('row', { name: /example\.com/ });
      expect(await row.getByText('active', { exact: true }).count()).toBe(1);
      await screenshot(page, 'websites-list');

      for (const address of ['/websites/example.com/overview', '/websites/1/overview']) {
        await page.goto(`${daemon.origin}${address}`);
        await page.getByRole('heading', { level: 1, name: 'example.com' }).waitFor();
        expect(await page.getByText('/srv/yolvanex/sites/', { exact: false }).first().textContent(), address).toMatch(
          /public_html$/,
        );
      }
      await screenshot(page, 'website-overview');
    });
  });
});
