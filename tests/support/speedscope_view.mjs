// Loads traces into speedscope in headless Chromium and prints what its Sandwich view shows:
//   node speedscope_view.mjs CHROMIUM NODE_MODULES TRACE...
// NODE_MODULES holds speedscope and playwright-core (tools/aiservice-trace/viewer-test-setup.sh).
// For each trace, one JSON line on stdout: {"trace", "profiles": [{"title", "rows": [[total,
// self, name], ...]}]}, one profile per thread as speedscope splits them, the rows as its table
// renders them. The page and the trace are served from disk through request interception; any
// other request is refused, so nothing leaves the machine.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [chromiumPath, modules, ...traces] = process.argv.slice(2);
if (!chromiumPath || !modules || traces.length === 0) {
  console.error('usage: speedscope_view.mjs CHROMIUM NODE_MODULES TRACE...');
  process.exit(2);
}
const {chromium} = await import(pathToFileURL(path.join(modules, 'playwright-core', 'index.mjs')).href);
const release = path.join(modules, 'speedscope', 'dist', 'release');
const origin = 'http://viewer.test';
const wait = 60000;

// Chromium refuses to start as root with its sandbox; anyone else keeps it.
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'speedscope-view-'));
process.on('exit', () => fs.rmSync(profileDir, {recursive: true, force: true}));
const context = await chromium.launchPersistentContext(profileDir, {
  executablePath: chromiumPath,
  headless: true,
  chromiumSandbox: !asRoot,
  viewport: {width: 1600, height: 3000},
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});

// The trace being shown; the page asks for it as /trace.json.
let current = null;
await context.route('**/*', async (route) => {
  const url = new URL(route.request().url());
  if (url.origin !== origin) return route.abort();
  const name = decodeURIComponent(url.pathname.slice(1));
  const file = name === 'trace.json' ? current : path.join(release, path.basename(name));
  if (!file || !fs.existsSync(file)) return route.fulfill({status: 404, body: 'not found'});
  return route.fulfill({path: file});
});

// The toolbar's middle: the profile's name, then "(k/N)" when there are several profiles. The
// toolbar is the parent of the view tabs (Time Order, Left Heavy, Sandwich); innerText leaves out
// the hidden profile list.
async function position(page) {
  const text = await page.evaluate(() => {
    const tab = Array.from(document.querySelectorAll('div'))
      .find((div) => div.children.length <= 1 && /Sandwich$/.test(div.textContent.trim()));
    const toolbar = tab && tab.parentElement && tab.parentElement.parentElement;
    if (!toolbar) return null;
    const nodes = Array.from(toolbar.childNodes);
    return nodes.slice(1, -1).map((node) => node.innerText ?? node.textContent).join('').trim();
  });
  if (text === null) throw new Error('no speedscope toolbar on the page');
  const found = text.match(/^(.*) \((\d+)\/(\d+)\)$/s);
  return found ? {title: found[1], index: Number(found[2]), count: Number(found[3])}
               : {title: text, index: 1, count: 1};
}

// The rows of the Sandwich table: visible table rows of three cells (total, self, name).
function sandwichRows(page) {
  return page.$$eval('tr', (rows) => rows
    .filter((row) => row.getClientRects().length > 0)
    .map((row) => Array.from(row.querySelectorAll('td'), (cell) => cell.textContent.trim()))
    .filter((cells) => cells.length === 3));
}

let failed = false;
for (const trace of traces) {
  current = path.resolve(trace);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  try {
    await page.goto(`${origin}/index.html#profileURL=${encodeURIComponent(origin + '/trace.json')}`);
    await page.getByText('Sandwich', {exact: false}).first().click({timeout: wait});
    await page.locator('td:visible').first().waitFor({timeout: wait});
    const profiles = [];
    const {count} = await position(page);
    for (let index = 1; index <= count; ++index) {
      if (index > 1) {
        // speedscope's key for the next profile; the counter says when it is shown.
        await page.keyboard.press('n');
        await page.getByText(`(${index}/${count})`, {exact: true}).waitFor({timeout: wait});
      }
      const shown = await position(page);
      if (shown.index !== index) throw new Error(`profile ${shown.index} shown, ${index} expected`);
      profiles.push({title: shown.title, rows: await sandwichRows(page)});
    }
    console.log(JSON.stringify({trace, profiles}));
  } catch (error) {
    failed = true;
    console.error(`${trace}: ${error.message}${errors.length ? '\npage errors: ' + errors.join('\n') : ''}`);
  }
  await page.close();
}
await context.close();
process.exit(failed ? 1 : 0);
