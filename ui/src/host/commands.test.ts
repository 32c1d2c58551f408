import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { commandArgKeys } from "./commands";
import { mockAnsweredCommands } from "./mock";

// The repository's root, three folders above this file.
const sourceText = (path: string) => readFileSync(resolve(__dirname, "../../..", path), "utf8");

/** The dispatcher's table: each entry's command name with the argument keys its preparation reads. */
function dispatcherCommands(): Map<string, string[]> {
  const source = sourceText("src/ipc/dispatcher.cpp");
  const table = source.slice(source.indexOf("static const std::vector<Entry> table"));
  const commands = new Map<string, string[]>();
  // Each entry opens with {{"name", R::…}; its preparation runs until the next entry.
  const entries = [...table.matchAll(/\{\{"([^"]+)", R::\w+\}/g)];
  entries.forEach((entry, index) => {
    const body = table.slice(entry.index, entries[index + 1]?.index ?? table.indexOf("return table;"));
    const keys = [...body.matchAll(/args\.(?:any|boolean|string|number|optional_\w+)\("(\w+)"\)/g)].map((m) => m[1]);
    if (body.includes("id_command(")) keys.push("id");
    commands.set(entry[1], keys);
  });
  return commands;
}

const contract = Object.entries(commandArgKeys) as Array<[string, readonly string[]]>;
const appCommands = contract.filter(([name]) => !name.startsWith("plugin:"));
const shellServices = contract.filter(([name]) => name.startsWith("plugin:"));

describe("the command contract", () => {
  it("names exactly the dispatcher's commands, with the argument keys each one reads", () => {
    const dispatcher = dispatcherCommands();
    // A parse that finds nothing must not pass as agreement.
    expect(dispatcher.size).toBeGreaterThan(30);
    expect(appCommands.map(([name]) => name).sort()).toEqual([...dispatcher.keys()].sort());
    for (const [name, keys] of appCommands) {
      expect({ name, keys: [...keys].sort() }).toEqual({ name, keys: [...(dispatcher.get(name) ?? [])].sort() });
    }
  });

  it("addresses only services the window shell provides", () => {
    const plugins = sourceText("src/shell/plugins.cpp");
    expect(shellServices.length).toBeGreaterThan(0);
    for (const [name] of shellServices) {
      const [, component, command] = /^plugin:(\w+)\|(\w+)$/.exec(name) ?? [];
      expect({ name, component: plugins.includes(`c == "${component}"`) }).toEqual({ name, component: true });
      expect({ name, command: plugins.includes(`name == "${command}"`) }).toEqual({ name, command: true });
    }
  });

  it("leaves the mock no command of its own", () => {
    const answered = mockAnsweredCommands();
    expect(answered.length).toBeGreaterThan(0);
    const known = new Set(appCommands.map(([name]) => name));
    expect(answered.filter((name) => !known.has(name))).toEqual([]);
  });
});
