int unused_network_change_test = 0;
