// The unit that the shared precompiled header of the test programs is made
// with; it holds nothing of its own.
