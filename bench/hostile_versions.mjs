#!/usr/bin/env node
// Benchmark: hostile version files in the game folder, each shape launched through velmora-headless against the
// local community site (the site's own version file inherits from them). For each shape: the back end's peak memory
// (VmHWM) over the launch, the time from launch_start to its answer (the launch's failure, or its success once the
// stand-in game started), and, in a second launch on the same back end, how long a launch_cancel sent as the
// version files start to be read took until the launch answered.
// Goals: VmHWM under 200 MiB, each answer within a few seconds, a cancel honoured within 1 s.
// First, objects of many keys through the same back end: a settings_set patch and a request line of 100,000 and of
// 1,000,000 keys (the time from the line's write to its reply; the larger should take no more than about 10 times
// the smaller), and a game server's status answer of as many keys as its 1 MiB holds.
//
//   build/dev/bench/hostile_versions

import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { Backend, backendEnv, control, fakeOpener, headlessBinary } from '../tests/headless/support.mjs';
import { startSite } from '../tests/site/server.mjs';
import { headlessPid, peakMiB, signedInGame } from './headless.mjs';

const MiB = 1 << 20;

// `element` repeated, comma-separated, in at most `bytes` bytes.
const repeated = (element, bytes) => Array(Math.floor(bytes / (element.length + 1))).fill(element).join(',');

// One game argument element whose one rule (a disallow with an os.arch of `arch` bytes) stands over `values` items.
const fanOut = (arch, values) => '{"jar":"1.20.1","arguments":{"game":[{"rules":[{"action":"disallow","os":{"arch":"'
    + 'x'.repeat(arch) + '"}}],"value":[' + Array(values).fill('"a"').join(',') + ']}]}}';

// The largest such file the launch reads: with the arch filling the file to its bound (8 MiB), 962,608 values are
// the most the chain's bound (what the values keep once read) accepts alone; a little less here, as the site's own
// file is counted first.
const LARGEST_FAN_OUT = { values: 960_000, arch: 8 * MiB - fanOut(0, 960_000).length };

// Each shape writes its version files below `game` (versions/hostile-1 is the one the site's file inherits from; the
// eldest names the site's client jar).
const shapes = [
    {
        name: 'one argument element with rules and a 1 MiB file of value items',
        write(game) {
            const head = '{"jar":"1.20.1","arguments":{"game":[{"rules":[{"action":"allow"}],"value":[';
            version(game, 'hostile-1', head + repeated('"a"', MiB - head.length - 8) + ']}]}}');
        },
    },
    {
        name: '2,000 ${classpath} arguments with a 15 KB class path',
        write(game) {
            const libraries = [];
            for (let i = 0; libraries.join(':').length < 15_000; i++) {
                const libraryPath = `org/thornvale/hostile/${'l'.repeat(200)}-${i}.jar`;
                fs.mkdirSync(path.dirname(path.join(game, 'libraries', libraryPath)), { recursive: true });
                fs.writeFileSync(path.join(game, 'libraries', libraryPath), '');
                libraries.push(path.join(game, 'libraries', libraryPath));
            }
            version(game, 'hostile-1', JSON.stringify({
                jar: '1.20.1',
                libraries: libraries.map((file, i) => ({
                    name: `org.thornvale.hostile:l:${i}`,
                    downloads: { artifact: { path: path.relative(path.join(game, 'libraries'), file) } },
                })),
                arguments: { jvm: Array(2000).fill('${classpath}') },
            }));
        },
    },
    {
        name: 'a chain of 8 files of "" arguments just under 8 MiB each',
        write(game) {
            for (let n = 1; n <= 8; n++) {
                const head = n < 8 ? `{"inheritsFrom":"hostile-${n + 1}","arguments":{"game":[` : '{"jar":"1.20.1","arguments":{"game":[';
                version(game, `hostile-${n}`, head + repeated('""', 8 * MiB - head.length - 16) + ']}}');
            }
        },
    },
    {
        name: 'a chain of 64 files, each with an unused 8 MB type',
        write(game) {
            const type = 't'.repeat(8_000_000);
            for (let n = 1; n <= 64; n++) {
                const head = n < 64 ? `"inheritsFrom":"hostile-${n + 1}"` : '"jar":"1.20.1"';
                version(game, `hostile-${n}`, `{${head},"type":"${type}"}`);
            }
        },
    },
    {
        name: 'a chain of 16 files, each with an 8 MB os.arch in a library rule',
        write(game) {
            const rule = `{"action":"allow","os":{"name":"windows","arch":"${'x'.repeat(8_000_000)}"}}`;
            for (let n = 1; n <= 16; n++) {
                const head = n < 16 ? `"inheritsFrom":"hostile-${n + 1}"` : '"jar":"1.20.1"';
                version(game, `hostile-${n}`, `{${head},"libraries":[{"name":"a:b:${n}",` +
                    `"downloads":{"artifact":{"path":"a/b/${n}/b-${n}.jar"}},"rules":[${rule}]}]}`);
            }
        },
    },
    {
        name: 'fan-out: one argument element with a 4 MB os.arch rule over 50,000 values (a 4.2 MB file)',
        stops: true,
        write(game) {
            version(game, 'hostile-1', fanOut(4_000_000, 50_000));
        },
    },
    {
        name: `fan-out, the largest the bounds accept: a ${(LARGEST_FAN_OUT.arch / 1e6).toFixed(1)} MB os.arch rule over `
            + `${LARGEST_FAN_OUT.values.toLocaleString('en')} values`,
        stops: true,
        write(game) {
            const text = fanOut(LARGEST_FAN_OUT.arch, LARGEST_FAN_OUT.values);
            if (text.length > 8 * MiB) throw new Error(`the largest fan-out is ${text.length} bytes`);
            version(game, 'hostile-1', text);
        },
    },
    {
        name: '50 files of {} arguments, 100 KB each',
        write(game) {
            for (let n = 1; n <= 50; n++) {
                const head = n < 50 ? `{"inheritsFrom":"hostile-${n + 1}","arguments":{"game":[` : '{"jar":"1.20.1","arguments":{"game":[';
                version(game, `hostile-${n}`, head + repeated('{}', 100_000 - head.length - 8) + ']}}');
            }
        },
    },
];

function version(game, id, text) {
    fs.mkdirSync(path.join(game, 'versions', id), { recursive: true });
    fs.writeFileSync(path.join(game, 'versions', id, `${id}.json`), text);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const outcome = (reply) => (reply.ok ? 'the game started' : reply.error);

// A started game (the stand-in prints three lines) has ended.
async function gameEnded(backend, from) {
    while (!backend.events.slice(from).some((e) => e.event === 'game://exit')) await pause(20);
}

async function run(site, shape, index) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `velmora-bench-hostile-${index}-`));
    let backend;
    try {
        let game;
        ({ backend, game } = await signedInGame(site, dir, Backend, 'lines=3\ndelayMs=0\nhold=false\n'));
        shape.write(game);
        const pid = headlessPid(backend.child.pid);
        const before = peakMiB(pid);

        let from = backend.events.length;
        const started = performance.now();
        const reply = await backend.request('launch_start', {}, 300_000);
        const answerMs = performance.now() - started;
        const peak = peakMiB(pid);
        if (reply.ok) await gameEnded(backend, from);

        // Again, cancelled as the version files start to be read.
        from = backend.events.length;
        const again = backend.request('launch_start', {}, 300_000);
        const preparing = () => backend.events.slice(from)
            .some((e) => e.event === 'launch://progress' && e.payload?.phase === 'preparingMinecraft');
        while (!preparing()) await pause(2);
        const asked = performance.now();
        await backend.request('launch_cancel');
        const cancelled = await again;
        const cancelMs = performance.now() - asked;
        if (cancelled.ok) await gameEnded(backend, from);
        return { before, peak, answerMs, reply, cancelMs, cancelled };
    } finally {
        await backend?.close();
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

// A launch_cancel, or the back end's close (its input ended), sent as `phase` is announced: the time until the
// launch answered, or until the back end exited.
async function stopDuring(site, shape, index, phase, how) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `velmora-bench-hostile-${index}-${how}-`));
    let backend;
    try {
        let game;
        ({ backend, game } = await signedInGame(site, dir, Backend, 'lines=3\ndelayMs=0\nhold=false\n'));
        shape.write(game);
        const from = backend.events.length;
        const launch = backend.request('launch_start', {}, 300_000).catch((error) => ({ ok: false, error: `${error}` }));
        const announced = () => backend.events.slice(from)
            .some((e) => e.event === 'launch://progress' && e.payload?.phase === phase);
        while (!announced()) await pause(2);
        const asked = performance.now();
        if (how === 'cancel') {
            await backend.request('launch_cancel');
            const reply = await launch;
            return { ms: performance.now() - asked, outcome: outcome(reply) };
        }
        backend.child.stdin.end();
        const timer = setTimeout(() => backend.killGroup(), 30_000);
        await backend.exited;
        clearTimeout(timer);
        return { ms: performance.now() - asked, outcome: `exited ${backend.child.exitCode ?? backend.child.signalCode}` };
    } finally {
        await backend?.close();
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

// --- Objects of many keys -----------------------------------------------------------------------------------------

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const spread = (values) => `${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)} ms`;

// A request line written as it is (already JSON text), and its reply: the time from the write to the reply line.
function timedLine(backend, id, line) {
    return new Promise((resolve, reject) => {
        const started = performance.now();
        backend.pending.set(id, { resolve: (reply) => resolve({ reply, ms: performance.now() - started }), reject });
        backend.child.stdin.write(line);
    });
}

// `{"k0000000":0,"k0000001":0,...}` of `count` keys, as JSON text: every key of one length, so ten times the keys
// are ten times the bytes.
function objectText(count, extra = '') {
    const parts = new Array(count);
    for (let i = 0; i < count; i++) parts[i] = `"k${String(i).padStart(7, '0')}":0`;
    return `{${parts.join(',')}${extra}}`;
}

// A game server on loopback whose status answer has as many distinct keys as 1 MiB holds (the ping's own limit).
function statusServer() {
    let text = '{"players":{"max":20,"online":2},"description":"many keys"';
    const parts = [];
    for (let i = 0, size = text.length + 1; ; i++) {
        const part = `,"${i.toString(36)}":0`;
        if (size + part.length > MiB - 16) break;
        parts.push(part);
        size += part.length;
    }
    text += parts.join('') + '}';
    const varint = (value) => {
        const out = [];
        do {
            let byte = value & 0x7f;
            value >>>= 7;
            if (value !== 0) byte |= 0x80;
            out.push(byte);
        } while (value !== 0);
        return Buffer.from(out);
    };
    const body = Buffer.concat([varint(0), varint(Buffer.byteLength(text)), Buffer.from(text)]);
    const frame = Buffer.concat([varint(body.length), body]);
    const server = net.createServer((socket) => {
        let seen = Buffer.alloc(0);
        socket.on('data', (chunk) => {
            seen = Buffer.concat([seen, chunk]);
            // The handshake, then the status request (length 1, id 0).
            if (seen.length >= 2 && seen.at(-2) === 1 && seen.at(-1) === 0) socket.end(frame);
        });
        socket.on('error', () => {});
    });
    return { server, bytes: text.length, keys: parts.length };
}

async function manyKeys(site) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bench-keys-'));
    const keys = [100_000, 1_000_000];
    const status = statusServer();
    await new Promise((resolve) => status.server.listen(0, '127.0.0.1', resolve));
    let backend;
    try {
        const env = backendEnv({ site, dir, opener: fakeOpener(dir) });
        env.VELMORA_DEFAULT_SERVER_ADDRESS = `127.0.0.1:${status.server.address().port}`;
        const keyringDir = path.join(dir, 'keyring');
        fs.mkdirSync(keyringDir);
        backend = new Backend({ binary: headlessBinary(), env, keyringDir });
        await backend.request('settings_get');
        process.stdout.write('objects of many keys through velmora-headless (5 runs each: median, range; the larger '
            + 'no more than about 10 times the smaller):\n');
        const medians = { patch: [], request: [] };
        for (const count of keys) {
            const patch = [];
            const request = [];
            for (let run = 0; run < 5; run++) {
                // settings_set with a patch of `count` keys (the record takes the one it knows).
                let id = backend.nextId++;
                let line = `{"id":${id},"command":"settings_set","args":{"patch":${objectText(count, ',"locale":"en"')}}}\n`;
                const set = await timedLine(backend, id, line);
                if (!set.reply.ok || set.reply.value.locale !== 'en') throw new Error(`settings_set: ${JSON.stringify(set.reply)}`);
                patch.push(set.ms);
                // A request line whose own object has `count` keys besides the protocol's three.
                id = backend.nextId++;
                line = `${objectText(count, `,"id":${id},"command":"settings_get","args":{}`)}\n`;
                const get = await timedLine(backend, id, line);
                if (!get.reply.ok) throw new Error(`settings_get: ${JSON.stringify(get.reply)}`);
                request.push(get.ms);
            }
            medians.patch.push(median(patch));
            medians.request.push(median(request));
            const mib = (Buffer.byteLength(objectText(count)) / MiB).toFixed(1);
            process.stdout.write(`  ${count.toLocaleString('en')} keys (${mib} MiB): settings_set patch answered in `
                + `${median(patch).toFixed(0)} ms (${spread(patch)}), a request line of as many keys in `
                + `${median(request).toFixed(0)} ms (${spread(request)})\n`);
        }
        process.stdout.write(`  ratio 1,000,000 / 100,000 keys: patch ${(medians.patch[1] / medians.patch[0]).toFixed(1)}, `
            + `request line ${(medians.request[1] / medians.request[0]).toFixed(1)}\n`);
        const pings = [];
        for (let run = 0; run < 5; run++) {
            const started = performance.now();
            const reply = await backend.request('server_status', {}, 60_000);
            pings.push(performance.now() - started);
            if (!reply.ok || !reply.value.online) throw new Error(`server_status: ${JSON.stringify(reply)}`);
        }
        process.stdout.write(`  a game server's status answer of ${status.keys.toLocaleString('en')} keys `
            + `(${(status.bytes / MiB).toFixed(2)} MiB, `
            + `its limit 4 s): answered in ${median(pings).toFixed(0)} ms (${spread(pings)})\n`);
    } finally {
        await backend?.close();
        status.server.close();
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

async function main() {
    const site = await startSite();
    try {
        // `hostile_versions fan-out`: only the shapes whose name holds the word given.
        const only = process.argv[2];
        if (!only) await manyKeys(site);
        await control(site, 'POST', '/__control/launch', { versionPatch: { inheritsFrom: 'hostile-1' } });
        process.stdout.write('hostile_versions: goals VmHWM under 200 MiB, an answer within a few seconds, a cancel within 1000 ms\n');
        for (const [index, shape] of shapes.entries()) {
            if (only && !shape.name.includes(only)) continue;
            const r = await run(site, shape, index);
            process.stdout.write(`  ${shape.name}:\n`);
            process.stdout.write(`    VmHWM ${r.peak.toFixed(1)} MiB (before the launch: ${r.before.toFixed(1)} MiB)\n`);
            process.stdout.write(`    answered in ${r.answerMs.toFixed(0)} ms: ${outcome(r.reply)}\n`);
            process.stdout.write(`    cancel answered in ${r.cancelMs.toFixed(0)} ms: ${outcome(r.cancelled)}\n`);
            if (!shape.stops) continue;
            // While the version files are read (and merged), and while the command line is built.
            for (const phase of ['preparingMinecraft', 'startingGame']) {
                for (const how of ['cancel', 'close']) {
                    const stopped = await stopDuring(site, shape, index, phase, how);
                    process.stdout.write(`    ${how} as ${phase} is announced: ${stopped.ms.toFixed(0)} ms `
                        + `(${stopped.outcome})\n`);
                }
            }
        }
    } finally {
        await control(site, 'POST', '/__control/launch', {});
        await site.close();
    }
}

main().catch((error) => {
    process.stderr.write(`hostile_versions: ${error.stack ?? error}\n`);
    process.exit(1);
});
