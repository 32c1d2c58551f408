package org.thornvale.standin;

// Lives in a library jar, so a start proves the class path holds the libraries too.
public final class Banner {
    public static String text() {
        return "Thornvale stand-in library 1.0";
    }
}
