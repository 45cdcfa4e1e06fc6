// Completes the static export after `vite build`:
//  - one HTML page per route folder (the same application, each with its own
//    title, so the daemon can serve a page for every route without redirects),
//  - the three copies of the not-found page,
//  - version.json with the build identity,
//  - the Monaco editor's `vs` tree under monaco/vs/.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = dirname(dirname(fileURLToPath(import.meta.url)));
const dist = join(webDir, 'dist');
const tree = JSON.parse(readFileSync(join(webDir, 'src', 'page-tree.json'), 'utf8'));
const pkg = JSON.parse(readFileSync(join(webDir, 'package.json'), 'utf8'));

// Monaco's own user-interface translations that the panel ships.
const MONACO_LANGUAGES = ['de', 'es', 'fr', 'it', 'ja', 'ko', 'ru', 'zh-cn', 'zh-tw'];

function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function writeFile(path, content) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
}

function writePages() {
  const root = readFileSync(join(dist, 'index.html'), 'utf8');
  const titleTag = /<title>[^<]*<\/title>/;
  if (!titleTag.test(root)) throw new Error('dist/index.html has no <title>');
  const page = (title) => root.replace(titleTag, `<title>${escapeHtml(title)}</title>`);

  for (const { folder, title } of tree.pages) {
    const file = folder === '' ? 'index.html' : `${folder}/index.html`;
    writeFile(join(dist, file), page(title ?? tree.defaultTitle));
  }
  for (const file of tree.notFound) writeFile(join(dist, file), page(tree.defaultTitle));
}

function gitCommit() {
  try {
    return execFileSync('git', ['rev-parse', '--short=12', 'HEAD'], { cwd: webDir, stdio: ['ignore', 'pipe', 'ignore'] })
      .toString()
      .trim();
  } catch {
    return 'unknown';
  }
}

function writeVersion() {
  // SOURCE_DATE_EPOCH pins the date for reproducible builds.
  const epoch = Number(process.env.SOURCE_DATE_EPOCH);
  const built = Number.isFinite(epoch) && epoch > 0 ? new Date(epoch * 1000) : new Date();
  // The suffix starts the build hash the daemon derives from index.html, so a
  // version can be matched to the X-YOL-Build-Hash of a running panel.
  const suffix = createHash('sha1').update(readFileSync(join(dist, 'index.html'))).digest('hex').slice(0, 7);
  const version = {
    version: `${pkg.version}+${suffix}`,
    semver: pkg.version,
    build_date_utc: built.toISOString().replace(/\.\d{3}Z$/, 'Z'),
    commit: gitCommit(),
    build_hash_suffix: suffix,
  };
  writeFile(join(dist, 'version.json'), `${JSON.stringify(version, null, 2)}\n`);
}

function copyMonaco() {
  const source = join(webDir, 'node_modules', 'monaco-editor', 'min', 'vs');
  if (!existsSync(source)) throw new Error(`monaco-editor is not installed (${source}); run npm ci`);
  const target = join(dist, 'monaco', 'vs');
  rmSync(target, { recursive: true, force: true });
  const langDir = join('nls', 'lang') + sep;
  cpSync(source, target, {
    recursive: true,
    filter: (path) => {
      const rel = relative(source, path);
      if (rel.endsWith('.d.ts') || rel.endsWith('.map')) return false;
      if (!rel.startsWith(langDir)) return true;
      return MONACO_LANGUAGES.includes(rel.slice(langDir.length).replace(/\.js$/, ''));
    },
  });
}

writePages();
writeVersion();
copyMonaco();
