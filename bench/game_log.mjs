#!/usr/bin/env node
// Benchmark: the stand-in game prints 200,000 lines, launched through velmora-headless against the local community
// site. Prints the ratio of the time from the `running` event until the last game://log event left velmora-headless
// to the time the same java command takes with its output sent to /dev/null (goal: at most 1.2), and how many of the
// game's lines arrived and how many the back end dropped (a reader that keeps up should lose none).
//
//   build/dev/bench/game_log [--lines N] [--runs N]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { Backend } from '../tests/headless/support.mjs';
import { startSite } from '../tests/site/server.mjs';
import { signedInGame } from './headless.mjs';

function option(name, fallback) {
    const i = process.argv.indexOf(name);
    return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const lines = option('--lines', 200_000);
const runs = option('--runs', 3);
const lastLine = 'Stand-in game exiting with 0';
const lastLineJson = JSON.stringify(lastLine);

const gameLogPrefix = Buffer.from('{"event":"game://log"');
const lastLineBytes = Buffer.from(lastLineJson);
// The notice that stands for lines the back end dropped: {"line":"[Velmora] N lines of game output dropped: ...",...}.
const droppedPrefix = '{"event":"game://log","payload":{"line":"[Velmora] ';
const droppedPrefixBytes = Buffer.from(droppedPrefix);

// Counts one game://log line: a dropped-lines line adds its count, any other is a line that arrived.
function countGameLine(watch, text) {
    if (text.startsWith(droppedPrefix)) watch.dropped += Number.parseInt(text.slice(droppedPrefix.length), 10);
    else watch.lines += 1;
}

// Notes when the `running` event, the game's last line and its exit arrive, without keeping every line. While a
// game runs, its log lines are counted in the raw bytes (no string, no JSON) so that the reader costs little beside
// the launcher it measures; every other line goes through onLine.
class TimedBackend extends Backend {
    attachReader(stdout) {
        let rest = null;
        stdout.on('data', (chunk) => {
            const buf = rest ? Buffer.concat([rest, chunk]) : chunk;
            let marker = this.watch ? buf.indexOf(lastLineBytes) : -1;
            let start = 0;
            for (let end; (end = buf.indexOf(10, start)) !== -1; start = end + 1) {
                const isGameLog = this.watch && end - start > gameLogPrefix.length
                    && buf.compare(gameLogPrefix, 0, gameLogPrefix.length, start, start + gameLogPrefix.length) === 0;
                if (!isGameLog) {
                    this.onLine(buf.toString('utf8', start, end));
                    continue;
                }
                const dropped = end - start > droppedPrefixBytes.length
                    && buf.compare(droppedPrefixBytes, 0, droppedPrefixBytes.length, start, start + droppedPrefixBytes.length) === 0;
                if (dropped) countGameLine(this.watch, buf.toString('utf8', start, end));
                else this.watch.lines += 1;
                if (marker !== -1 && marker < start) marker = buf.indexOf(lastLineBytes, start);
                if (marker >= start && marker < end) this.watch.last = performance.now();
            }
            rest = start < buf.length ? buf.subarray(start) : null;
        });
    }

    onLine(line) {
        if (this.watch && line.startsWith('{"event":"game://log"')) {
            countGameLine(this.watch, line);
            if (line.includes(lastLineJson)) this.watch.last = performance.now();
            return;
        }
        super.onLine(line);
        const event = this.events.at(-1);
        if (!this.watch || !event || this.watch.seen === this.events.length) return;
        this.watch.seen = this.events.length;
        if (event.event === 'launch://progress' && event.payload.phase === 'running') this.watch.running = performance.now();
        if (event.event === 'game://exit') this.watch.exit = event.payload;
    }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function throughLauncher(backend) {
    const watch = { lines: 0, dropped: 0, seen: backend.events.length };
    backend.watch = watch;
    const reply = await backend.request('launch_start', {}, 120_000);
    if (!reply.ok) throw new Error(`launch failed: ${reply.error}`);
    const deadline = Date.now() + 300_000;
    while (watch.exit === undefined || watch.last === undefined) {
        if (Date.now() > deadline) throw new Error('timed out waiting for the game');
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    backend.watch = null;
    return { seconds: (watch.last - watch.running) / 1000, lines: watch.lines, dropped: watch.dropped };
}

function toDevNull(command, cwd) {
    return new Promise((resolve, reject) => {
        const started = performance.now();
        const child = spawn(command[0], command.slice(1), { cwd, stdio: ['ignore', 'ignore', 'inherit'] });
        child.once('error', reject);
        child.once('exit', (code) => (code === 0 ? resolve((performance.now() - started) / 1000)
            : reject(new Error(`the game exited with ${code}`))));
    });
}

async function main() {
    const site = await startSite();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bench-game-log-'));
    let backend;
    try {
        let game;
        ({ backend, game } = await signedInGame(site, dir, TimedBackend, `lines=${lines}\ndelayMs=0\nhold=false\n`));

        const launcher = [];
        for (let i = 0; i < runs; i++) launcher.push(await throughLauncher(backend));
        // The command the game was started with, as it recorded it.
        const command = fs.readFileSync(path.join(game, 'standin-command.txt'), 'utf8').split('\0');
        const reference = [];
        for (let i = 0; i < runs; i++) reference.push(await toDevNull(command, game));

        const a = median(launcher.map((run) => run.seconds));
        const b = median(reference);
        process.stdout.write(`game_log: ${lines} lines, median of ${runs} runs\n`);
        process.stdout.write(`  through velmora-headless (running -> last game://log): ${a.toFixed(3)} s\n`);
        process.stdout.write(`  same java command, output to /dev/null:               ${b.toFixed(3)} s\n`);
        process.stdout.write(`  ratio: ${(a / b).toFixed(2)} (goal: at most 1.2)\n`);
        for (const [i, run] of launcher.entries()) {
            process.stdout.write(`  run ${i + 1}: ${run.lines} game lines delivered (${lines} printed plus the game's own`
                + ` lines), ${run.dropped} dropped\n`);
        }
    } finally {
        await backend?.close();
        await site.close();
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

main().catch((error) => {
    process.stderr.write(`game_log: ${error.stack ?? error}\n`);
    process.exit(1);
});
