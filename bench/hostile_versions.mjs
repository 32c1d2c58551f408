#!/usr/bin/env node
// Benchmark: hostile version files in the game folder, each shape launched through velmora-headless against the
// local community site (the site's own version file inherits from them). For each shape: the back end's peak memory
// (VmHWM) over the launch, the time from launch_start to its answer (the launch's failure, or its success once the
// stand-in game started), and, in a second launch on the same back end, how long a launch_cancel sent as the
// version files start to be read took until the launch answered.
// Goals: VmHWM under 200 MiB, each answer within a few seconds, a cancel honoured within 1 s.
//
//   build/dev/bench/hostile_versions

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { Backend, control } from '../tests/headless/support.mjs';
import { startSite } from '../tests/site/server.mjs';
import { headlessPid, peakMiB, signedInGame } from './headless.mjs';

const MiB = 1 << 20;

// `element` repeated, comma-separated, in at most `bytes` bytes.
const repeated = (element, bytes) => Array(Math.floor(bytes / (element.length + 1))).fill(element).join(',');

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

async function main() {
    const site = await startSite();
    try {
        await control(site, 'POST', '/__control/launch', { versionPatch: { inheritsFrom: 'hostile-1' } });
        process.stdout.write('hostile_versions: goals VmHWM under 200 MiB, an answer within a few seconds, a cancel within 1000 ms\n');
        for (const [index, shape] of shapes.entries()) {
            const r = await run(site, shape, index);
            process.stdout.write(`  ${shape.name}:\n`);
            process.stdout.write(`    VmHWM ${r.peak.toFixed(1)} MiB (before the launch: ${r.before.toFixed(1)} MiB)\n`);
            process.stdout.write(`    answered in ${r.answerMs.toFixed(0)} ms: ${outcome(r.reply)}\n`);
            process.stdout.write(`    cancel answered in ${r.cancelMs.toFixed(0)} ms: ${outcome(r.cancelled)}\n`);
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
