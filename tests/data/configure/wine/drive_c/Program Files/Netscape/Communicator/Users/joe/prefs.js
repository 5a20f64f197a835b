// Netscape User Preferences
user_pref("mail.identity.useremail", "joe@ns4.example");
user_pref("network.hosts.pop_server", "pop.example.net:995");
user_pref("network.hosts.smtp_server", "smtp.example.net");
