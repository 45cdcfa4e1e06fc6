// Opens each given HTML file in headless Chromium at a phone's and a
// desktop's width and prints, per file and width, one JSON line with the
// page's scroll and client widths, its rendered text and every request it
// made besides its own file.
//
//   node page_layout_probe.mjs <web directory> <file>...
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [webDir, ...files] = process.argv.slice(2);
const { chromium } = createRequire(join(webDir, 'package.json'))('playwright-core');

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
});
try {
  for (const file of files) {
    const url = pathToFileURL(file).href;
    for (const width of [390, 1280]) {
      const context = await browser.newContext({ viewport: { width, height: 800 }, javaScriptEnabled: true });
      const page = await context.newPage();
      const requests = [];
      page.on('request', (r) => {
        if (r.url() !== url) requests.push(r.url());
      });
      await page.goto(url, { waitUntil: 'load' });
      const measured = await page.evaluate(() => ({
        scrollWidth: document.documentElement.scrollWidth,
        clientWidth: document.documentElement.clientWidth,
        text: document.body.innerText,
      }));
      console.log(JSON.stringify({ file, width, requests, ...measured }));
      await context.close();
    }
  }
} finally {
  await browser.close();
}
