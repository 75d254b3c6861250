// Builds the page into dist/: index.html, app.js, app.css, the page icon and the flag pictures.
// The map data is generated first from the published data packages.
import { build } from 'esbuild';
import { cpSync, mkdirSync, rmSync, readdirSync, copyFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';

const require = createRequire(import.meta.url);
const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = process.argv[2] ?? join(root, 'dist');

execFileSync(process.execPath, [join(root, 'tools', 'gen-data.mjs')], { stdio: 'inherit' });

rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, 'flags'), { recursive: true });
await build({
  entryPoints: { app: join(root, 'src', 'main.js') },
  bundle: true, minify: true, format: 'iife', target: ['es2020'], outdir: dist,
  legalComments: 'none', logLevel: 'warning', charset: 'utf8',
});
cpSync(join(root, 'static', 'index.html'), join(dist, 'index.html'));
cpSync(join(root, 'static', 'icon.svg'), join(dist, 'icon.svg'));
const flags = join(dirname(require.resolve('flag-icons/package.json')), 'flags', '4x3');
for (const f of readdirSync(flags)) {
  if (/^[a-z]{2}\.svg$/.test(f)) copyFileSync(join(flags, f), join(dist, 'flags', f));
}
