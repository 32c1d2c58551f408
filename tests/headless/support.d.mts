// Types of support.mjs for the TypeScript end-to-end suite.
import type { ChildProcess } from 'node:child_process';

export interface ReplyLine {
    id: unknown;
    ok: boolean;
    value?: unknown;
    error?: string;
}

export interface EventLine {
    event: string;
    payload: unknown;
}

export const repoRoot: string;
export function headlessBinary(): string;
export function fakeOpener(dir: string): { bin: string; folder: string; opened(): string[] };

export class Backend {
    constructor(options: {
        binary: string;
        env: Record<string, string>;
        keyringDir: string;
        secrets?: 'keyring' | 'no-keyring' | 'no-bus';
    });
    child: ChildProcess;
    events: EventLine[];
    stderr: string;
    exited: Promise<{ code: number | null; signal: string | null }>;
    onLine(line: string): void;
    request(command: string, args?: Record<string, unknown>, timeoutMs?: number): Promise<ReplyLine>;
    eventsNamed(name: string): EventLine[];
    until<T>(what: string, check: () => T, timeoutMs?: number): Promise<T>;
    close(): Promise<{ code: number | null; signal: string | null }>;
    /** SIGKILL to the back end's whole process group (its bus daemon and keyring too). */
    killGroup(): void;
}

export function backendEnv(options: {
    site: { env: Record<string, string> };
    dir: string;
    opener: { bin: string };
}): Record<string, string>;

export function control(
    site: { baseUrl: string; ca: string | Buffer },
    method: string,
    route: string,
): Promise<{ status: number; body: unknown }>;

export function notImplemented(reply: ReplyLine): boolean;
