// What the benchmarks that drive velmora-headless share.
import fs from 'node:fs';
import path from 'node:path';

import { backendEnv, fakeOpener, headlessBinary } from '../tests/headless/support.mjs';

// A back end (of class `Kind`, a Backend) on the scratch folder `dir`, `configure`d, signed in at `site`, with the
// stand-in game's `properties` written into its game folder.
export async function signedInGame(site, dir, Kind, properties, configure = () => {}) {
    const env = backendEnv({ site, dir, opener: fakeOpener(dir) });
    const keyringDir = path.join(dir, 'keyring');
    fs.mkdirSync(keyringDir);
    const backend = new Kind({ binary: headlessBinary(), env, keyringDir });
    configure(backend);
    const signIn = await backend.request('account_sign_in', {}, 60_000);
    if (!signIn.ok) {
        await backend.close();
        throw new Error(`sign-in failed: ${signIn.error}`);
    }
    const game = path.join(env.AppData, 'Velmora', 'game data');
    fs.mkdirSync(game, { recursive: true });
    fs.writeFileSync(path.join(game, 'standin-game.properties'), properties);
    return { backend, game, env };
}

// The velmora-headless process below `root` (it runs inside dbus-run-session and a shell), never another one on the
// machine (another user's, another benchmark's).
export function headlessPid(root) {
    const parents = new Map();
    const found = [];
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
            const close = stat.lastIndexOf(')');
            parents.set(Number(name), Number(stat.slice(close + 2).split(' ')[1]));
            if (stat.slice(stat.indexOf('(') + 1, close) === 'velmora-headles') found.push(Number(name));
        } catch {}
    }
    const below = (pid) => {
        for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === root) return true;
        return false;
    };
    const ours = found.filter(below);
    if (ours.length !== 1) throw new Error(`${ours.length} velmora-headless processes found below ${root}`);
    return ours[0];
}

export const peakMiB = (pid) => Number(/^VmHWM:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
