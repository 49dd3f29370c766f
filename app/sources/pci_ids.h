// Names of PCI devices from the PCI ID database that lspci reads (Debian's pci.ids).
#pragma once

#include <string>

// The device's name in the database at `ids_path` ("Navi 21 [Radeon RX 6800/6800 XT / 6900
// XT]") for the "vvvv:dddd" of a uevent's PCI_ID; empty when the file or the entry is missing.
// Each answer is kept for the run, so the file is read once per device.
std::string pci_device_name(const std::string& ids_path, const std::string& pci_id);

// The same from the database's text itself.
std::string pci_device_name_in(const std::string& text, const std::string& pci_id);
