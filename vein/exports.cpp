// The deliverable's exports live in the device and algorithm sources; this unit only
// gives the shared library a translation unit of its own.
