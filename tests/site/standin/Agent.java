package org.thornvale.standin.agent;

// A stand-in for authlib-injector: records the authentication server it was given.
public final class Agent {
    public static void premain(String args) {
        System.setProperty("standin.agent", args == null ? "" : args);
    }
}
