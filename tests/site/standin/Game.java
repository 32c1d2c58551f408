package org.thornvale.standin;

import java.io.BufferedOutputStream;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.io.Reader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Properties;

// A stand-in for the game client: prints how it was started and a few lines, then exits or waits to be stopped.
// standin-game.properties in the working directory (the game folder) steers it: lines, delayMs, hold, exitCode, and
// lineLength (each numbered line padded with '.' to that many characters).
public final class Game {
    public static void main(String[] args) throws Exception {
        Properties settings = new Properties();
        Path file = Paths.get("standin-game.properties");
        if (Files.isRegularFile(file)) {
            try (Reader reader = Files.newBufferedReader(file, StandardCharsets.UTF_8)) {
                settings.load(reader);
            }
        }
        int lines = Integer.parseInt(settings.getProperty("lines", "8"));
        long delayMs = Long.parseLong(settings.getProperty("delayMs", "400"));
        boolean hold = Boolean.parseBoolean(settings.getProperty("hold", "false"));
        int exitCode = Integer.parseInt(settings.getProperty("exitCode", "0"));
        int lineLength = Integer.parseInt(settings.getProperty("lineLength", "0"));

        writeCommand();
        PrintStream out = new PrintStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 1 << 16),
                false, "UTF-8");
        out.println("Stand-in game started with Java " + System.getProperty("java.version") + " from "
                + System.getProperty("java.home"));
        for (String arg : args)
            out.println("arg " + arg);
        out.println("agent " + System.getProperty("standin.agent", "none"));
        out.println("library " + Banner.text());
        out.flush();
        StringBuilder line = new StringBuilder();
        for (int i = 1; i <= lines; i++) {
            line.setLength(0);
            line.append("game line ").append(i).append(" of ").append(lines);
            while (line.length() < lineLength)
                line.append('.');
            out.println(line);
            if (delayMs > 0) {
                out.flush();
                Thread.sleep(delayMs);
            }
        }
        out.println(hold ? "Stand-in game waiting" : "Stand-in game exiting with " + exitCode);
        out.flush();
        if (hold) {
            while (true)
                Thread.sleep(60_000);
        }
        System.exit(exitCode);
    }

    // The whole command (program, then every argument) as NUL-separated text, so it can be run again as it was.
    private static void writeCommand() throws Exception {
        ProcessHandle.Info info = ProcessHandle.current().info();
        List<String> parts = new ArrayList<>();
        parts.add(info.command().orElse(""));
        for (String arg : info.arguments().orElse(new String[0]))
            parts.add(arg);
        Files.write(Paths.get("standin-command.txt"), String.join("\0", parts).getBytes(StandardCharsets.UTF_8));
    }
}
