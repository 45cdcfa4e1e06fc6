// A screenshot of every page of the panel in build/screenshots: on a phone
// in the dark (the light ones come from the layout test), and on a desktop,
// light and dark.
import { afterAll, beforeAll, describe, it } from 'vitest';
import { screenshot } from './browser';
import { DESKTOP, PHONE, ROUTES, shotName, startEveryPage, type EveryPage } from './every-page';
import { limit } from './limits';

describe.skipIf(process.env.YOLVANEX_BROWSER_TESTS !== '1')('every page in a screenshot', () => {
  let every: EveryPage;

  beforeAll(async () => {
    every = await startEveryPage();
  }, limit(240_000));
  afterAll(async () => {
    await every?.stop();
  });

  it.each([
    ['phone', 'dark', PHONE],
    ['desktop', 'light', DESKTOP],
    ['desktop', 'dark', DESKTOP],
  ] as const)('of the %s in %s', async (device, scheme, viewport) => {
    await every.withSession(every.daemon.credentials(), viewport, scheme, async (page) => {
      for (const route of ROUTES) {
        await every.settle(page, route);
        await screenshot(page, `page-${shotName(route)}-${device}-${scheme}`);
      }
    });
  }, limit(600_000));
});
