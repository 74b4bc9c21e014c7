# The package's version: the build reads it from here for the wheel's metadata.
__version__ = "0.1.0"
