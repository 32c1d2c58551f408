// Two velmora-headless launchers with their own root folders and one shared LocalAppData install (and reinstall) the
// local site's managed Java at once; one or both are killed with SIGKILL during the Java step, at a random moment or
// (--at-removal) as the old runtime of a reinstall starts to shrink (it is given 3000 extra files first, so the kill
// lands inside its removal). After each trial every runtime at a final name (runtime/<package>, no leading dot) is
// compared with its archive's file list, and the kept archive with its digest; the killed launchers start again
// (their start-up clean-up runs) before the next trial.
// --three-starts: three launchers, none killed, install the package at once into an emptied runtime folder while
// `java -version` is started again and again from the runtime's final path; every start must succeed.
//   node bench/java_install_trials.mjs [trials] [--at-removal | --three-starts]  (VELMORA_BUILD_DIR picks the build tree)
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

import { startSite } from '../tests/site/server.mjs';
import { Backend, backendEnv, control, fakeOpener, headlessBinary } from '../tests/headless/support.mjs';
import { headlessPid } from './headless.mjs';

const trials = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a)) ?? 40);
const atRemoval = process.argv.includes('--at-removal');
const threeStarts = process.argv.includes('--three-starts');
const site = await startSite();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-java-trials-'));
const local = path.join(scratch, 'LocalAppData');
fs.mkdirSync(local, { recursive: true });

function get(route) {
    return new Promise((resolve, reject) => {
        https.get(`${site.baseUrl}${route}`, { ca: site.ca }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => resolve(Buffer.concat(chunks)));
        }).on('error', reject);
    });
}

// The package the launchers will install, and the files (with sizes) of its archive.
const meta = JSON.parse(String(await get('/azul/metadata/v1/zulu/packages?arch=x86_64&java_version=17&os=linux&archive_type=tar.gz&java_package_type=jre&javafx_bundled=false&latest=true')))[0];
const archive = await get(new URL(meta.download_url).pathname);
if (crypto.createHash('sha256').update(archive).digest('hex') !== meta.sha256_hash) throw new Error('archive digest');
fs.writeFileSync(path.join(scratch, 'archive.tar.gz'), archive);
const listing = execFileSync('tar', ['-tzvf', path.join(scratch, 'archive.tar.gz')], { encoding: 'utf8' })
    .split('\n').filter((l) => l.startsWith('-')).map((l) => {
        const parts = l.trim().split(/\s+/);
        return { size: Number(parts[2]), name: parts.slice(5).join(' ') };
    });
console.log(`package ${meta.name}: ${listing.length} files`);

const launchers = (threeStarts ? ['a', 'b', 'c'] : ['a', 'b']).map((label) => {
    const dir = path.join(scratch, label);
    fs.mkdirSync(dir);
    const env = backendEnv({ site, dir, opener: fakeOpener(dir) });
    env.LocalAppData = local;
    const keyringDir = path.join(dir, 'keyring');
    fs.mkdirSync(keyringDir);
    const game = path.join(env.AppData, 'Velmora', 'game data');
    fs.mkdirSync(game, { recursive: true });
    fs.writeFileSync(path.join(game, 'standin-game.properties'), 'lines=1\ndelayMs=0\nhold=false\n');
    return { label, env, keyringDir, backend: null, signedIn: false };
});

async function start(l) {
    l.backend = new Backend({ binary: headlessBinary(), env: l.env, keyringDir: l.keyringDir });
    if (!l.signedIn) {
        const r = await l.backend.request('account_sign_in', {}, 60_000);
        if (!r.ok) throw new Error(`sign-in: ${r.error}`);
        l.signedIn = true;
    }
}

function runtimeReport() {
    const runtime = path.join(local, 'Velmora', 'runtime');
    const out = { whole: 0, cut: 0, unmarked: 0, leftovers: 0, cutNames: [] };
    if (!fs.existsSync(runtime)) return out;
    for (const e of fs.readdirSync(runtime, { withFileTypes: true })) {
        if (e.name.startsWith('.')) {
            out.leftovers += 1;
            continue;
        }
        const folder = path.join(runtime, e.name);
        if (!fs.existsSync(path.join(folder, '.velmora-installed'))) out.unmarked += 1;
        const missing = listing.filter((f) => {
            try {
                return fs.statSync(path.join(folder, f.name)).size !== f.size;
            } catch {
                return true;
            }
        });
        if (missing.length === 0) out.whole += 1;
        else {
            out.cut += 1;
            out.cutNames.push(`${e.name} (${missing.length} missing)`);
        }
    }
    return out;
}

// `java -version` from the final path of the runtime, again and again until `state.done`: a start that fails, or
// whose executable vanishes, counts.
const topFolder = listing[0].name.split('/')[0];
async function javaStarts(state) {
    const runtime = path.join(local, 'Velmora', 'runtime');
    while (!state.done) {
        const final = fs.existsSync(runtime) ? fs.readdirSync(runtime).find((n) => !n.startsWith('.')) : undefined;
        const java = final && path.join(runtime, final, topFolder, 'bin', 'java');
        if (!java || !fs.existsSync(java)) {
            await new Promise((r) => setTimeout(r, 2));
            continue;
        }
        const r = await new Promise((resolve) => {
            const child = spawn(java, ['-version'], { stdio: ['ignore', 'ignore', 'pipe'] });
            let err = '';
            child.stderr.on('data', (d) => { err += d; });
            child.on('error', (e) => resolve({ code: -1, err: String(e) }));
            child.on('exit', (code, signal) => resolve({ code, signal, err }));
        });
        state.starts += 1;
        if (r.code !== 0) {
            state.failed += 1;
            console.log(`java -version failed (${r.code ?? r.signal}): ${r.err.split('\n')[0]}`);
        }
    }
}

await control(site, 'POST', '/__control/launch', { javaMajor: 99 });
for (const l of launchers) await start(l);

const totals = { trials: 0, kills: 0, cutSeen: 0, unmarkedSeen: 0, launchesOk: 0, launchesFailed: 0, archiveBad: 0 };
if (threeStarts) Object.assign(totals, { javaStarts: 0, javaStartsFailed: 0 });
const rand = (n) => crypto.randomInt(n);
for (let trial = 1; trial <= trials; trial += 1) {
    totals.trials += 1;
    const victims = threeStarts ? [] : [[0], [1], [0, 1]][rand(3)];
    const starts = { done: false, starts: 0, failed: 0 };
    let startsLoop = null;
    if (threeStarts) {
        fs.rmSync(path.join(local, 'Velmora', 'runtime'), { recursive: true, force: true });
        startsLoop = Promise.all([0, 1, 2, 3].map(() => javaStarts(starts))); // four at a time
    }
    const delay = rand(2500);
    let shrinking = null;
    if (atRemoval) {
        const runtime = path.join(local, 'Velmora', 'runtime');
        const finals = fs.existsSync(runtime) ? fs.readdirSync(runtime).filter((n) => !n.startsWith('.')) : [];
        if (finals.length > 0) {
            const top = fs.readdirSync(path.join(runtime, finals[0]), { withFileTypes: true }).find((e) => e.isDirectory());
            const bulk = path.join(runtime, finals[0], top.name, 'lib', 'bulk');
            fs.mkdirSync(bulk, { recursive: true });
            for (let k = 0; k < 3000; k += 1) fs.writeFileSync(path.join(bulk, String(k)), '');
            shrinking = new Promise((resolve) => {
                const w = fs.watch(bulk, () => {
                    w.close();
                    resolve();
                });
            });
        }
    }
    const replies = launchers.map((l) => l.backend.request('launch_start', {}, 120_000).catch((e) => ({ ok: false, error: String(e).slice(0, 80), killed: true })));
    // The Java step: wait for the victim's first preparingMinecraft event, then a random moment inside it.
    await Promise.all(victims.map((i) => launchers[i].backend.until('java step', () =>
        launchers[i].backend.events.some((e, k) => k >= (launchers[i].mark ?? 0) && e.event === 'launch://progress' && e.payload.phase === 'preparingMinecraft'), 120_000).catch(() => {})));
    if (shrinking) await Promise.race([shrinking, new Promise((r) => setTimeout(r, 30_000))]);
    else if (!threeStarts) await new Promise((r) => setTimeout(r, delay));
    for (const i of victims) {
        try {
            process.kill(headlessPid(launchers[i].backend.child.pid), 'SIGKILL');
            totals.kills += 1;
        } catch {}
    }
    const results = await Promise.all(replies);
    if (startsLoop) {
        starts.done = true;
        await startsLoop;
        totals.javaStarts += starts.starts;
        totals.javaStartsFailed += starts.failed;
    }
    for (const [i, r] of results.entries()) {
        if (victims.includes(i)) continue;
        if (r.ok) {
            totals.launchesOk += 1;
            await launchers[i].backend.until('game exit', () => launchers[i].backend.events.some((e) => e.event === 'game://exit'), 60_000).catch(() => {});
        }
        else {
            totals.launchesFailed += 1;
            console.log(`trial ${trial}: launcher ${launchers[i].label} failed: ${r.error}`);
        }
    }
    const report = runtimeReport();
    if (report.cut > 0) totals.cutSeen += 1;
    if (report.unmarked > 0) totals.unmarkedSeen += 1;
    const kept = path.join(local, 'Velmora', 'cache', 'downloads', 'java', meta.name);
    if (fs.existsSync(kept) && crypto.createHash('sha256').update(fs.readFileSync(kept)).digest('hex') !== meta.sha256_hash)
        totals.archiveBad += 1;
    const what = threeStarts ? `${starts.starts} java starts, ${starts.failed} failed`
        : `killed ${victims.map((i) => launchers[i].label).join('+')} ${shrinking ? 'as the old runtime shrank' : `after ${delay} ms`}`;
    console.log(`trial ${trial}: ${what}; ` +
        `whole ${report.whole}, cut ${report.cut}${report.cutNames.length ? ' ' + report.cutNames.join(', ') : ''}, ` +
        `unmarked ${report.unmarked}, leftovers ${report.leftovers}`);
    // The killed ones start again (their start-up clean-up runs); the others close and start again too.
    for (const l of launchers) {
        await l.backend.close().catch(() => {});
        await start(l);
        l.mark = l.backend.events.length;
    }
    // Whatever game is still up ends by itself (one line, no delay).
}
console.log(JSON.stringify(totals));
for (const l of launchers) await l.backend.close();
await site.close();
fs.rmSync(scratch, { recursive: true, force: true });
