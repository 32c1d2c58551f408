#!/usr/bin/env node
// Benchmark: the stand-in game prints about 1 GB of 200-character lines, launched through velmora-headless against
// the local community site, once with a reader that keeps up and once with a reader that takes about 1 MB/s. Prints
// velmora-headless's peak memory (VmHWM) in each run beside its peak before the game started (the reference), and,
// for the slow reader, how long `launch_stop_game` took to answer while the lines flood.
// Goals: peak under 100 MiB with either reader; the stop answered within 2 s.
//
//   build/dev/bench/game_flood [--lines N] [--rate BYTES_PER_SECOND]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { Backend } from '../tests/headless/support.mjs';
import { startSite } from '../tests/site/server.mjs';
import { headlessPid, peakMiB, signedInGame } from './headless.mjs';

function option(name, fallback) {
    const i = process.argv.indexOf(name);
    return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const lines = option('--lines', 5_000_000);
const lineLength = 200;
const rate = option('--rate', 1_000_000);
const MiB = 1 << 20;
const gameLogPrefix = Buffer.from('{"event":"game://log"');

// Reads the back end's output at most `rate` bytes a second (Infinity: as fast as it comes); game lines are only
// counted, every other line goes through onLine.
class FloodBackend extends Backend {
    attachReader(stdout) {
        this.bytes = 0;
        this.gameLines = 0;
        const started = performance.now();
        let rest = null;
        stdout.on('data', (chunk) => {
            this.bytes += chunk.length;
            const buf = rest ? Buffer.concat([rest, chunk]) : chunk;
            let start = 0;
            for (let end; (end = buf.indexOf(10, start)) !== -1; start = end + 1) {
                const isGameLog = end - start > gameLogPrefix.length
                    && buf.compare(gameLogPrefix, 0, gameLogPrefix.length, start, start + gameLogPrefix.length) === 0;
                if (isGameLog) this.gameLines += 1;
                else this.onLine(buf.toString('utf8', start, end));
            }
            rest = start < buf.length ? buf.subarray(start) : null;
            if (!Number.isFinite(this.rate ?? Infinity)) return;
            const ahead = (this.bytes / this.rate) * 1000 - (performance.now() - started);
            if (ahead > 0) {
                stdout.pause();
                setTimeout(() => stdout.resume(), ahead);
            }
        });
    }
}


async function flood(site, label, readRate) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `velmora-bench-flood-${label}-`));
    let backend;
    try {
        ({ backend } = await signedInGame(site, dir, FloodBackend,
            `lines=${lines}\nlineLength=${lineLength}\ndelayMs=0\nhold=${Number.isFinite(readRate)}\n`,
            (b) => { b.rate = readRate; }));
        const pid = headlessPid(backend.child.pid);
        const before = peakMiB(pid);

        const reply = await backend.request('launch_start', {}, 120_000);
        if (!reply.ok) throw new Error(`launch failed: ${reply.error}`);
        let stopMs = null;
        if (Number.isFinite(readRate)) {
            // While the game floods and the reader lags: the stop's answer.
            while (backend.gameLines < 20_000) await new Promise((resolve) => setTimeout(resolve, 20));
            const asked = performance.now();
            await backend.request('launch_stop_game', {}, 60_000);
            stopMs = performance.now() - asked;
        }
        while (!backend.events.some((e) => e.event === 'game://exit')) await new Promise((resolve) => setTimeout(resolve, 50));
        return { before, peak: peakMiB(pid), lines: backend.gameLines, stopMs };
    } finally {
        await backend?.close();
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

async function main() {
    const site = await startSite();
    try {
        const gb = (lines * (lineLength + 1)) / 1e9;
        process.stdout.write(`game_flood: ${lines} lines of ${lineLength} characters (${gb.toFixed(2)} GB)\n`);
        const fast = await flood(site, 'fast', Infinity);
        process.stdout.write(`  fast reader: VmHWM ${fast.peak.toFixed(1)} MiB (before the game: ${fast.before.toFixed(1)} MiB;`
            + ` ratio ${(fast.peak / fast.before).toFixed(2)}), ${fast.lines} game lines read (goal: under 100 MiB)\n`);
        const slow = await flood(site, 'slow', rate);
        process.stdout.write(`  reader at ${(rate / MiB).toFixed(2)} MiB/s: VmHWM ${slow.peak.toFixed(1)} MiB (before the game:`
            + ` ${slow.before.toFixed(1)} MiB; ratio ${(slow.peak / slow.before).toFixed(2)}) (goal: under 100 MiB)\n`);
        process.stdout.write(`  launch_stop_game answered in ${slow.stopMs.toFixed(0)} ms while the lines flood (goal: within 2000 ms)\n`);
    } finally {
        await site.close();
    }
}

main().catch((error) => {
    process.stderr.write(`game_flood: ${error.stack ?? error}\n`);
    process.exit(1);
});
