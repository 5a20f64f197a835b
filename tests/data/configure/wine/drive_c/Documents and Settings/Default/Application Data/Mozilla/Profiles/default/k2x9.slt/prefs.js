# Mozilla User Preferences
user_pref("mail.identity.useremail", "n72@ns.example");
user_pref("mail.server.server1.hostname", "pop1.ns.example");
user_pref("mail.server.server1.name", "Main Mail");
user_pref("mail.server.server1.port", 110);
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server2.hostname", "pop2.ns.example");
user_pref("mail.server.server2.name", "Second");
user_pref("mail.server.server2.type", "pop3");
user_pref("mail.server.server3.hostname", "imap.ns.example");
user_pref("mail.server.server3.name", "Imap");
user_pref("mail.server.server3.type", "imap");
user_pref("mail.server.server4.hostname", "pop4.ns.example");
user_pref("mail.server.server4.name", "Fourth");
user_pref("mail.server.server4.port", 995);
user_pref("mail.server.server4.type", "pop3");
user_pref("mail.smtpserver.smtp1.hostname", "smtp.ns.example");
user_pref("mail.smtpserver.smtp1.port", 25);
