"""The program peers: what a snooper, a driver, a server or a tool answers
belongs to the program that talks to it. Each module holds a class whose
constructor takes the core's Simulator (or a folder, a view) and installs its
handlers, keeping its state for the test to script and inspect. Peers build
on testbed.core; the core never imports them.
"""
